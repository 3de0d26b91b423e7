/*
 * Checks the built-in site archive and the routes built from it. SiteFiles unpacks the archive
 * into a shared SiteTree, and the test expects that to happen once per run. AddStaticWebsite and
 * SetupFiles map a prefix of the tree onto a Router, and FilterRemoveHTML can hide HTML files.
 * Requests go through a helper that fills an HttpRequest and calls Router::Serve directly, so no
 * socket is involved.
 */
#include "web/site_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "web/router.h"

namespace trel::web {
namespace {

// Reads the whole file in binary mode. An unreadable path yields an empty vector, which
// Raw_Zip_to_fs rejects, as the damaged-archive test shows.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only the method and target are set. Headers stay empty, so no request here is conditional or
// ranged.
HttpResponse Get(const Router& router, const std::string& target, std::string method = "GET") {
  HttpRequest request;
  request.method = std::move(method);
  request.target = target;
  return router.Serve(request);
}

TEST(SiteStore, BuiltInSiteHoldsTemplatesAndStaticFilesOnly) {
  auto tree = SiteFiles();
  ASSERT_TRUE(tree) << tree.error().Text();
  for (const char* name : {"templates/index.html", "templates/base.html", "templates/device.html",
                           "templates/style.html", "static/css/style.css", "static/js/base.js"}) {
    EXPECT_TRUE((*tree)->contains(name)) << name;
  }
  for (const auto& [name, file] : **tree) {
    EXPECT_TRUE(name.starts_with("templates/") || name.starts_with("static/")) << name;
    EXPECT_NE(name.back(), '/') << "no directory entries";
    EXPECT_EQ(file.mode, 0777u);
  }
}

// SiteUnpackCount counts across the whole process. Calling SiteFiles first makes sure the one
// unpack has happened before the count is read, so the two routers must reuse that tree.
TEST(SiteStore, ArchiveIsUnpackedOncePerRun) {
  ASSERT_TRUE(SiteFiles());
  int after_first = SiteUnpackCount();
  Router a, b;
  ASSERT_TRUE(AddStaticWebsite(a));
  ASSERT_TRUE(AddStaticWebsite(b));
  EXPECT_EQ(SiteUnpackCount(), after_first);
  EXPECT_EQ(after_first, 1);
}

TEST(SiteStore, DamagedArchiveIsAnError) {
  // Copies the embedded archive so that the copy can be truncated without touching the shared
  // bytes.
  std::vector<uint8_t> bytes(BuiltInSiteArchive().begin(), BuiltInSiteArchive().end());
  std::vector<uint8_t> garbage(100, 0x5a);
  // Uniform filler bytes and an empty input both lack any archive structure, so both must fail.
  EXPECT_FALSE(Raw_Zip_to_fs(garbage));
  EXPECT_FALSE(Raw_Zip_to_fs({}));
  ASSERT_GT(bytes.size(), 200u);
  bytes.resize(bytes.size() / 2);  // the central directory is gone
  auto cut = Raw_Zip_to_fs(bytes);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kArchive));
}

TEST(SiteStore, StaticRoutesOfTheBuiltInSite) {
  Router router;
  ASSERT_TRUE(AddStaticWebsite(router));
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/css/style.css", 200},        {"/js/base.js", 200},     {"/static/css/style.css", 404},
      {"/templates/index.html", 404}, {"/index.html", 404},     {"/base.html", 404},
      {"/credits.xml", 200},          {"/css//style.css", 404}, {"/css/style.css?v=1", 200},
      {"/css/%73tyle.css", 200},      {"/css/%zz", 400},        {"nopath", 400},
  };
  // Only the static/ subtree is mounted, with the prefix stripped: /css/style.css serves
  // static/css/style.css. The stored full name, templates and HTML files are not reachable. A
  // doubled slash is not normalised, a query string is ignored and percent escapes are decoded. A
  // bad escape, or a target without a leading slash, gives 400.
  for (const auto& c : cases) EXPECT_EQ(Get(router, c.target).status, c.status) << c.target;
  // A POST to an existing file is answered 404, not with a method error.
  EXPECT_EQ(Get(router, "/css/style.css", "POST").status, 404);
}

TEST(SiteStore, HtmlFilterMatchesTheExactExtensionOnly) {
  auto tree = Raw_Zip_to_fs(ReadBytes(TREL_FIXTURE_SITE_ZIP));
  ASSERT_TRUE(tree) << tree.error().Text();
  auto shared = std::make_shared<const SiteTree>(std::move(*tree));
  Router router;
  // With FilterRemoveHTML only names ending in exactly lower-case .html are hidden, so page.HTML
  // and page.htm still serve, and so do other extensions in subfolders.
  ASSERT_TRUE(SetupFiles(router, shared, "static/", FilterRemoveHTML));
  EXPECT_EQ(Get(router, "/page.html").status, 404);
  EXPECT_EQ(Get(router, "/.hidden.html").status, 404);
  EXPECT_EQ(Get(router, "/page.HTML").body, "upper");
  EXPECT_EQ(Get(router, "/page.htm").body, "htm");
  EXPECT_EQ(Get(router, "/sub/digits.txt").body, "0123456789");

  Router unfiltered;
  // A prefix given without its trailing slash still maps /page.html to static/page.html. Filter 0
  // keeps the HTML files.
  ASSERT_TRUE(SetupFiles(unfiltered, shared, "static", 0));
  EXPECT_EQ(Get(unfiltered, "/page.html").body, "no");
}

}  // namespace
}  // namespace trel::web
