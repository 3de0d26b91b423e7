// The web-view kit in a real WebKitGTK window on a private X server: page
// functions reach bound host functions and get their answers back through
// the promise table, the host runs scripts in the page, dispatched work runs
// on the window's thread in order, and pages of another origin get nothing.
#include "ui/webview_kit.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "xvfb_display.h"

namespace trel::ui {
namespace {

using Json = nlohmann::json;
// Pages come from memory with this origin; nothing listens there. (Port 9
// would not do: browsers refuse to navigate to it at all.)
constexpr const char* kOrigin = "http://127.0.0.1:18739";

class WebViewKitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testing::XvfbDisplay();
    data_ = new testing::TempDir();
  }
  static void TearDownTestSuite() {
    delete data_;
    delete display_;
  }

  void SetUp() override {
    ASSERT_TRUE(display_->Ok());
    setenv("WEBVIEW2_DATA_FOLDER", data_->Path().c_str(), 1);
    auto kit = WebViewKit::Create(false);
    ASSERT_TRUE(kit) << kit.error().Text();
    kit_ = std::move(*kit);
    // Every page reports through `report`; the reports are kept in order.
    ASSERT_TRUE(kit_->Bind("report", [this](const std::string& seq, const std::string& args) {
      reports_.push_back(Json::parse(args));
      kit_->Return(seq, 0, "null");
    }));
  }

  // Runs the window's events until `done` holds.
  template <typename Done>
  void PumpUntil(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  void WaitReports(size_t count) {
    PumpUntil([&] { return reports_.size() >= count; });
  }

  void LoadPage(const std::string& script) {
    kit_->LoadHtml(
        "<html><head><title>kit</title></head><body><script>" + script + "</script></body></html>",
        std::string(kOrigin) + "/index.html");
  }

  static testing::XvfbDisplay* display_;
  static testing::TempDir* data_;
  std::unique_ptr<WebViewKit> kit_;
  std::vector<Json> reports_;
};

testing::XvfbDisplay* WebViewKitTest::display_ = nullptr;
testing::TempDir* WebViewKitTest::data_ = nullptr;

TEST_F(WebViewKitTest, PageCallsReachBindingsAndPromisesSettle) {
  std::vector<Json> add_args;
  ASSERT_TRUE(kit_->Bind("go_add", [&](const std::string& seq, const std::string& args) {
    Json a = Json::parse(args);
    add_args.push_back(a);
    kit_->Return(seq, 0, std::to_string(a[0].get<int>() + a[1].get<int>()));
  }));
  // An answer given later, from a dispatched task, settles the right call.
  ASSERT_TRUE(kit_->Bind("go_fail", [&](const std::string& seq, const std::string&) {
    kit_->Dispatch([this, seq] {
      kit_->Return(seq, -1, Json("quote \" backslash \\ line\nbreak </script>").dump());
    });
  }));
  EXPECT_TRUE(kit_->Bind("go_add", {}).error().Is(kAlreadyBound));

  LoadPage(R"(
    Promise.all([go_add(2, 3), go_add(40, 2)]).then(function(sums) {
      return go_fail("x").then(function() { report("resolved"); },
                               function(e) { report(sums, e, typeof GO_NOTHING); });
    });)");
  WaitReports(1);
  EXPECT_EQ(reports_[0], Json::parse(R"([[5, 42], "quote \" backslash \\ line\nbreak </script>",
                                        "undefined"])"));
  EXPECT_EQ(add_args, (std::vector<Json>{Json::parse("[2,3]"), Json::parse("[40,2]")}));
}

TEST_F(WebViewKitTest, InitScriptsRunBeforeThePageAndEvalRunsInIt) {
  kit_->Init("window.GO_EMBEDED_APP = true;");
  LoadPage("report(typeof GO_EMBEDED_APP, GO_EMBEDED_APP);");
  WaitReports(1);
  EXPECT_EQ(reports_[0], Json::parse(R"(["boolean", true])"));

  // A function bound while a page is shown is usable at once, and in the
  // next page too.
  ASSERT_TRUE(kit_->Bind("go_late", [&](const std::string& seq, const std::string&) {
    kit_->Return(seq, 0, R"({"late": true})");
  }));
  kit_->Eval("go_late().then(function(v) { report(v, document.title, 6 * 7); });");
  WaitReports(2);
  EXPECT_EQ(reports_[1], Json::parse(R"([{"late": true}, "kit", 42])"));

  LoadPage("go_late().then(function(v) { report('again', v); });");
  WaitReports(3);
  EXPECT_EQ(reports_[2], Json::parse(R"(["again", {"late": true}])"));
}

TEST_F(WebViewKitTest, PagesOfAnotherOriginGetNoAnswer) {
  int answered = 0;
  ASSERT_TRUE(kit_->Bind("go_secret", [&](const std::string& seq, const std::string&) {
    ++answered;
    kit_->Return(seq, 0, "\"secret\"");
  }));
  kit_->SetOrigin(kOrigin, nullptr);
  LoadPage("go_secret().then(function(v) { report(v); });");
  WaitReports(1);
  EXPECT_EQ(reports_[0], Json::parse(R"(["secret"])"));

  // The same page, now no longer of the allowed origin.
  kit_->SetOrigin("http://127.0.0.1:18738", nullptr);
  kit_->Eval("go_secret();");
  PumpUntil([&] { return kit_->RefusedCalls() == 1; });
  EXPECT_EQ(answered, 1);
}

TEST_F(WebViewKitTest, NavigationStaysWithinTheOrigin) {
  std::vector<std::string> opened;
  kit_->SetOrigin(kOrigin, [&](const std::string& url) { opened.push_back(url); });
  LoadPage("report(location.href);");
  WaitReports(1);
  EXPECT_EQ(reports_[0], Json(std::vector<std::string>{std::string(kOrigin) + "/index.html"}));

  // The page's own script (no user gesture) sending the window elsewhere is
  // refused and opens nothing; an inline frame of another origin does not
  // load either.
  LoadPage(
      "var f = document.createElement('iframe'); f.src = 'http://127.0.0.3:18739/';"
      "document.body.appendChild(f); location.href = 'http://127.0.0.2:18739/elsewhere';");
  PumpUntil([&] { return kit_->RefusedNavigations() == 2; });
  EXPECT_TRUE(opened.empty());
  kit_->Eval("report(location.href);");
  WaitReports(2);
  EXPECT_EQ(reports_[1], reports_[0]);

  // Scripts the host runs count as the user's own action: that address
  // opens elsewhere.
  kit_->Eval("location.href = 'http://127.0.0.2:18739/by-user';");
  PumpUntil([&] { return kit_->RefusedNavigations() == 3; });
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.2:18739/by-user"}));
}

TEST_F(WebViewKitTest, DispatchRunsInOrderOnTheWindowThreadAndTerminateEndsRun) {
  ASSERT_NE(kit_->Window(), nullptr);
  const std::thread::id window_thread = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_window_thread = true;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      kit_->Dispatch([&, i] {
        order.push_back(i);
        all_on_window_thread = all_on_window_thread && std::this_thread::get_id() == window_thread;
      });
    }
    kit_->Terminate();
  });
  kit_->Run();
  other.join();
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_window_thread);
}

TEST(WebViewKitDataFolder, VariableOrAFolderNamedAfterTheProgram) {
  setenv("XDG_CONFIG_HOME", "/config", 1);
  const std::string fallback = "/config/ui_webview_kit_test";
  struct Case {
    std::string value;
    std::string folder;
  };
  const std::string longest = "/" + std::string(258, 'd');  // 259 characters and the zero
  for (const Case& c : std::vector<Case>{
           {"/data/web", "/data/web"},
           {longest, longest},
           {longest + "d", fallback},
           {"", fallback},
       }) {
    setenv("WEBVIEW2_DATA_FOLDER", c.value.c_str(), 1);
    auto folder = WebDataFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, c.folder) << c.value.size();
  }
  unsetenv("WEBVIEW2_DATA_FOLDER");
  EXPECT_EQ(WebDataFolder().value_or(""), fallback);
}

TEST(WebViewKitOrigin, OriginOfUrls) {
  struct Case {
    const char* url;
    const char* origin;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8080/index.html", "http://127.0.0.1:8080"},
           {"HTTP://LocalHost:80/a?b#c", "http://localhost"},
           {"https://[::1]:443/", "https://[::1]"},
           {"http://127.0.0.1:8080.evil.example/", ""},
           {"data:text/html,hi", ""},
           {"about:blank", ""},
           {"not a url", ""},
       }) {
    EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace trel::ui
