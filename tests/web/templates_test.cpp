/*
 * Tests the template layer. setHTMLTemplates builds a TemplateSet from the .html files directly
 * under a folder, plus product partials under its process subfolder. TemplateSet::Parse registers
 * named definitions, Render expands a template against TemplateData, and doHTML wraps the rendered
 * page in an HTTP response. DataProvider helpers that shape title text and library lists are
 * checked as well.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include "web/data_provider.h"

namespace trel::web {
namespace {

// Only each entry's bytes are set; the other SiteFile fields keep their defaults.
SiteTree Tree(std::initializer_list<std::pair<const char*, const char*>> files) {
  SiteTree tree;
  for (const auto& [name, text] : files) tree[name].bytes = text;
  return tree;
}

// Returns the rendered index.html, or an empty string after recording a failure, so callers can
// compare the result directly.
std::string RenderIndex(const SiteTree& tree, const TemplateData& data) {
  auto set = setHTMLTemplates(tree, "templates");
  EXPECT_TRUE(set) << set.error().Text();
  if (!set) return {};
  auto rendered = (*set)->Render("index.html", data);
  EXPECT_FALSE(rendered.error) << rendered.error->Text();
  return rendered.text;
}

// Each of the six proc partials has a built-in default that renders as an empty HTML comment. A
// site that supplies none of them still renders.
TEST(Templates, DefaultProductTemplatesAreEmptyComments) {
  auto tree = Tree({{"templates/index.html",
                     "{{> procerrordevice}}{{> procasioreset}}{{> procreloaddevice}}"
                     "{{> procheader}}{{> procdeclaregeneral}}{{> procdeclareheader}}"}});
  std::string six;
  for (int i = 0; i < 6; ++i) six += "<!---->";
  EXPECT_EQ(RenderIndex(tree, TemplateData{}), six);
}

TEST(Templates, ProductFilesReplaceTheDefaults) {
  auto tree =
      Tree({{"templates/index.html", "[{{> procheader}}][{{> procasioreset}}]"},
            {"templates/process/header.html", "{{!define \"procheader\"}}H {{Product}}{{!end}}"}});
  // The product file process/header.html defines procheader and overrides its default.
  // procasioreset keeps its empty-comment default.
  TemplateData data{TemplateData::type::object};
  data.set("Product", "HALDRIN");
  EXPECT_EQ(RenderIndex(tree, data), "[H HALDRIN][<!---->]");
}

TEST(Templates, LaterDefinitionsReplaceEarlierOnes) {
  TemplateSet set;
  ASSERT_TRUE(set.Parse("a.html", "{{!define \"x\"}}one{{!end}}{{> x}}"));
  ASSERT_TRUE(set.Parse("b.html", "{{!define \"x\"}}two{{!end}}"));
  // Definitions belong to the whole set: b.html's later define of x replaces the one a.html uses,
  // even when a.html itself is rendered.
  EXPECT_EQ(set.Render("a.html", TemplateData{}).text, "two");
}

TEST(Templates, TextIsEscapedExceptTripleBraces) {
  auto tree = Tree({{"templates/index.html", "{{Title}}|{{{TitleAbout}}}"}});
  DataProvider provider;
  provider.Title = TitleLine("A <b>\nB");
  provider.TitleAbout = TitleAboutHTML("VELDOR - HALDRIN");
  // Double braces escape HTML, and the newline becomes a space. Triple braces insert raw text, and
  // TitleAboutHTML puts <br> where " - " separated the parts.
  EXPECT_EQ(RenderIndex(tree, ToTemplateData(provider)), "A &lt;b&gt; B|VELDOR<br>HALDRIN");
}

TEST(Templates, PartialsNeverComeFromTheData) {
  auto tree = Tree({{"templates/index.html", "[{{> Theme}}][{{> procheader}}]"}});
  TemplateData data{TemplateData::type::object};
  data.set("Theme", "{{Secret}}");
  data.set("procheader", "{{Secret}}");
  data.set("Secret", "leaked");
  // A partial name is looked up only among the definitions. An unknown one renders empty and a
  // known one renders its default. A data value of the same name is never parsed as a template, so
  // {{Secret}} is not expanded.
  EXPECT_EQ(RenderIndex(tree, data), "[][<!---->]");
}

TEST(Templates, BrokenTemplatesStopTheSet) {
  for (const char* text : {"{{#open}}", "{{!define \"x\"}}no end", "{{!define \"\"}}{{!end}}",
                           "{{!define \"x\"}}{{/y}}{{!end}}"}) {
    auto set = setHTMLTemplates(Tree({{"templates/index.html", text}}), "templates");
    ASSERT_FALSE(set) << text;
    EXPECT_TRUE(set.error().Is(kTemplate));
  }
  auto product = setHTMLTemplates(
      Tree({{"templates/index.html", "ok"}, {"templates/process/p.html", "{{#x}}"}}), "templates");
  EXPECT_FALSE(product);
}

// Only the direct .html children of templates/ become named templates, keyed without the folder.
// Other extensions, nested files and files outside the folder are not named templates.
TEST(Templates, OnlyHtmlFilesDirectlyInTheFolderAreTemplates) {
  auto set = setHTMLTemplates(Tree({{"templates/index.html", "i"},
                                    {"templates/notes.txt", "t"},
                                    {"templates/deep/x.html", "d"},
                                    {"static/s.html", "s"}}),
                              "templates");
  ASSERT_TRUE(set);
  EXPECT_TRUE((*set)->Has("index.html"));
  EXPECT_FALSE((*set)->Has("notes.txt"));
  EXPECT_FALSE((*set)->Has("x.html"));
  EXPECT_FALSE((*set)->Has("s.html"));
}

TEST(Templates, Dict) {
  // dict takes alternating keys and values. The argument count must be even and every key a
  // string; an empty call gives an empty map.
  auto map = dict({TemplateData("a"), TemplateData("1"), TemplateData("b"), TemplateData(true)});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->get("a")->string_value(), "1");
  EXPECT_TRUE(map->get("b")->is_true());
  EXPECT_TRUE(dict({}));
  EXPECT_EQ(dict({TemplateData("a")}).error().Text(), "invalid dict call");
  EXPECT_EQ(dict({TemplateData(true), TemplateData("x")}).error().Text(),
            "dict keys must be strings");
}

TEST(Templates, DoHtmlOptions) {
  TemplateSet set;
  ASSERT_TRUE(set.Parse("index.html", "index"));
  ASSERT_TRUE(set.Parse("other.html", "other"));
  TemplateData data;
  struct Case {
    std::vector<HtmlOption> options;
    int status;
    const char* body;
  } cases[] = {
      {{}, 200, "index"},
      {{404}, 404, "index"},
      {{std::string("other.html")}, 200, "other"},
      {{503, std::string("other.html")}, 503, "other"},
      {{std::monostate{}, std::monostate{}}, 200, "index"},
  };
  // The options are an optional leading status code, then an optional template name that replaces
  // the default. monostate entries are skipped, and in every case here the content type is HTML.
  for (const auto& c : cases) {
    auto r = doHTML(set, "index.html", data, c.options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  }
  // A status placed after the template name comes back as an error and does not end the program.
  auto late = doHTML(set, "index.html", data, {std::string("other.html"), 500});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "doHTML: http code must be first argument");
}

TEST(TemplatesDeathTest, MisplacedTemplateNameEndsTheProgram) {
  TemplateSet set;
  ASSERT_TRUE(set.Parse("index.html", "index"));
  // A template name that follows an empty leading slot is not recoverable: doHTML writes the
  // message to stderr and exits with code 1.
  EXPECT_EXIT(doHTML(set, "index.html", {}, {std::monostate{}, std::string("x")}),
              ::testing::ExitedWithCode(1), "n=1 wait=0 doHTML: template string must be");
}

TEST(DataProvider, LibraryListsAsShown) {
  // Process names are shown upper-cased and sorted. Plugin names lose one fixed word and the space
  // next to it, and come out sorted ("Abc x" before "Loudness").
  auto processes = ShownProcesses({{"zeta", "1"}, {"Haldrin", "2.0.0"}, {"alpha", "3"}});
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(processes[0].Name, "ALPHA");
  EXPECT_EQ(processes[1].Name, "HALDRIN");
  EXPECT_EQ(processes[2].Name, "ZETA");
  auto plugins = ShownPlugins({{"VELDOR Loudness", "1"}, {"Abc VELDOR x", "2"}});
  EXPECT_EQ(plugins[0].Name, "Abc x");
  EXPECT_EQ(plugins[1].Name, "Loudness");
}

}  // namespace
}  // namespace trel::web
