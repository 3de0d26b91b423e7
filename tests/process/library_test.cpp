// Loading files and composing failure texts.
#include "process/dynlib/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "process/dynlib/errors.h"
#include "test_support.h"

namespace trel::dynlib {
namespace {

// The cases fix the three-part rule: an empty system text leaves just "kind: name". A system text
// that lacks the name is appended after the name with another ": ". A text that already contains
// the name replaces it, so haldrin_X still appears only once.
TEST(ComposeFailure, FollowsTheThreePartRule) {
  struct Case {
    const char* t;
    const char* want;
  } cases[] = {
      {"", "symbol not found: haldrin_X"},
      {"The specified procedure could not be found.",
       "symbol not found: haldrin_X: The specified procedure could not be found."},
      {"lib.so: undefined symbol: haldrin_X",
       "symbol not found: lib.so: undefined symbol: haldrin_X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeFailure("symbol not found", "haldrin_X", c.t), c.want);
  }
}

// The second case shows that ".." is resolved against the first part. The fourth shows that a
// leading "/" in the second part is still placed under the first part and does not replace it.
TEST(JoinPath, NormalisesLikeAFilePathJoin) {
  EXPECT_EQ(JoinPath("/a/b", "c.so"), "/a/b/c.so");
  EXPECT_EQ(JoinPath("/a/b/", "../c.so"), "/a/c.so");
  EXPECT_EQ(JoinPath("/", "c.so"), "/c.so");
  EXPECT_EQ(JoinPath("/a", "/abs/c.so"), "/a/abs/c.so");
}

// A name that no candidate location holds gives kLibraryNotFound, and the text carries the name
// exactly as it was passed in.
TEST(LoadLib, MissingEverywhereIsNotFoundWithThePath) {
  auto lib = LoadLib("no-such-trel-library-4711.so");
  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().Is(kLibraryNotFound));
  EXPECT_EQ(lib.error().Text(), "dynamic library not found: no-such-trel-library-4711.so");
}

// Runs `body` with the working directory set to `dir`.
template <typename F>
void InDirectory(const std::string& dir, F body) {
  // The previous working directory is saved so the other tests run in their usual directory
  // afterwards.
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // An ASSERT_ inside `body` only returns from the lambda, so the restore below still runs when an
  // assertion fails.
  body();
  std::filesystem::current_path(saved);
}

// One unloadable file reached through several candidates must yield one reason, not the same
// failure repeated.
TEST(LoadLib, SameFileThroughTwoCandidatesIsReportedOnce) {
  // The executable's folder is also the working directory: candidates one
  // and two (and the bare name) are one file.
  std::string module_dir = std::filesystem::path(ModulePath()).parent_path();
  // The process id in the file name keeps parallel runs from writing the same file in the shared
  // module folder.
  std::string name = "bad-" + std::to_string(getpid()) + ".so";
  testing::WriteFile(module_dir + "/" + name, "not an ELF file");
  InDirectory(module_dir, [&] {
    auto lib = LoadLib(name);
    ASSERT_FALSE(lib);
    EXPECT_TRUE(lib.error().Is(kLibraryCanNotBeLoaded));
    const std::string& text = lib.error().Text();
    EXPECT_TRUE(text.starts_with("dynamic library can not be loaded: ")) << text;
    // A missing "; " separator shows that the candidates resolving to the same file were merged
    // into a single failure.
    EXPECT_EQ(text.find("; "), std::string::npos) << text;
    EXPECT_NE(text.find(module_dir + "/" + name), std::string::npos) << text;
  });
  std::filesystem::remove(module_dir + "/" + name);
}

// The module folder and the working directory now differ, and each holds its own bad file, so both
// failures must appear joined by "; ".
TEST(LoadLib, TwoDistinctBadFilesAreBothReported) {
  testing::TempDir dir;
  std::string module_dir = std::filesystem::path(ModulePath()).parent_path();
  std::string name = "bad2-" + std::to_string(getpid()) + ".so";
  testing::WriteFile(module_dir + "/" + name, "not an ELF file");
  testing::WriteFile(dir / name, "also not an ELF file");
  InDirectory(dir.Path(), [&] {
    auto lib = LoadLib(name);
    ASSERT_FALSE(lib);
    const std::string& text = lib.error().Text();
    size_t sep = text.find("; ");
    ASSERT_NE(sep, std::string::npos) << text;
    EXPECT_NE(text.find(module_dir + "/" + name), std::string::npos) << text;
    EXPECT_NE(text.find(dir / name), std::string::npos) << text;
  });
  // Only the module-folder copy is removed here; the TempDir object is left to handle the other
  // file.
  std::filesystem::remove(module_dir + "/" + name);
}

TEST(Library, SymbolLookupAndClose) {
  Library lib;
  ASSERT_TRUE(lib.Load(testing::TestBinDir() + "/fixtures/full/veldor.haldrin.so"));
  EXPECT_TRUE(lib.IsOk());
  EXPECT_TRUE(lib.GetSymbol("haldrin_GetVersion"));
  auto missing = lib.GetSymbol("haldrin_Nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kSymbolNotFound));
  EXPECT_TRUE(missing.error().Text().starts_with("symbol not found: ")) << missing.error().Text();
  EXPECT_NE(missing.error().Text().find("haldrin_Nothing"), std::string::npos);
  // The second Close must do nothing, and IsOk turns false once the handle is gone.
  lib.Close();
  lib.Close();
  EXPECT_FALSE(lib.IsOk());
}

}  // namespace
}  // namespace trel::dynlib
