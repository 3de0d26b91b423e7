// The program's window on a private X server, showing a page of a real local
// server, with the real engine on the virtual device behind it: the page's
// host functions answer with the device manager's and the engine's state,
// the host's page calls arrive intact, pages of another origin get nothing,
// and the hand-overs to the device loop never hold the window up.
#include "ui/webview/web_view.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/device_loop.h"
#include "devices/device_rig.h"
#include "journal_files.h"
#include "ui/webview/typed_binding.h"
#include "web/local_server.h"
#include "xvfb_display.h"

namespace trel::ui {
namespace {

using Json = nlohmann::json;
using devices::testing::DeviceRig;
using devices::testing::kVirtual;
using devices::testing::LogCapture;

// The page: a case runner that settles each case's promise in turn and
// reports every outcome, and the page functions the host calls. (No double
// braces: the server reads the page as a template.)
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html><head><title>window test</title><script>
function outcome(p) {
  return Promise.resolve(p).then(
      function(v) { return {ok: v === undefined ? null : v}; },
      function(e) { return {err: e}; });
}
async function runCases(list) {
  var out = [];
  for (var i = 0; i < list.length; i++) {
    var r;
    try { r = await outcome(eval(list[i])); } catch (e) { r = {thrown: String(e)}; }
    out.push(r);
  }
  report(out);
}
document.Error = function(text) { report({Error: text}); };
document.ServerWebStatus = function(status) { report({ServerWebStatus: status}); };
document.AddLog = function(level, message) { report({AddLog: [level, message]}); };
function OnUpdateSuccess(data) { report({OnUpdateSuccess: data}); }
function OnUpdateError(data) { report({OnUpdateError: data}); }
window.addEventListener("load", function() { report("loaded"); });
</script></head><body>window test</body></html>
)HTML";

class WebViewWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testing::XvfbDisplay();
    data_ = new trel::testing::TempDir();
    setenv("WEBVIEW2_DATA_FOLDER", data_->Path().c_str(), 1);
    // The event log: the source's entries of the last minutes, and another
    // source's.
    journal_ = new trel::testing::TempDir();
    setenv("TREL_JOURNAL_DIR", journal_->Path().c_str(), 1);
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(trel::testing::WriteJournalFile(
        (*journal_) / "before.journal",
        {{now - std::chrono::minutes(2), "HALDRIN.asio", 3, "too old"},
         {now - std::chrono::seconds(40), "other", 3, "not ours"},
         {now - std::chrono::seconds(30), "HALDRIN.asio", 7, " say \"hi\"\nnext line "}}));
    // The update server.
    update_server_ = new httplib::Server();
    update_server_->Post("/check", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"2.1.0","wiki":"https://example.invalid/w"})",
                      "application/json");
    });
    update_port_ = update_server_->bind_to_any_port("127.0.0.1");
    update_thread_ = new std::thread([] { update_server_->listen_after_bind(); });
  }
  static void TearDownTestSuite() {
    while (!update_server_->is_running()) std::this_thread::yield();
    update_server_->stop();
    update_thread_->join();
    delete update_thread_;
    delete update_server_;
    unsetenv("TREL_JOURNAL_DIR");
    delete journal_;
    delete data_;
    delete display_;
  }

  void SetUp() override {
    ASSERT_TRUE(display_->Ok());
    parameters_ = parameters::ParametersManager::NewParametersManager("HALDRIN");
    ASSERT_TRUE(file_config_.Initialize("HALDRIN"));

    auto site = std::make_shared<web::SiteTree>();
    (*site)["templates/index.html"].bytes = kPage;
    web::ServerConfig config;
    config.title = "Window test";
    config.site = site;
    auto local = web::StartLocalServer(std::move(config));
    ASSERT_TRUE(local) << local.error().Text();
    local_ = std::make_unique<web::LocalServer>(std::move(*local));

    WebViewSetup setup;
    setup.product_short = "HALDRIN";
    setup.addresses = {"127.0.0.1", "192.0.2.7"};
    setup.open_url = [this](const std::string& url) { opened_.push_back(url); };
    setup.log_name = "HALDRIN.asio";
    setup.update_server = "http://127.0.0.1:" + std::to_string(update_port_) + "/check";
    setup.product_label = "HALDRIN TREL";
    setup.product_version = "2.0.0";
    setup.update_outcome = [this](bool available) { update_outcomes_.push_back(available); };
    auto view = WebView::NewWebView(rig_.product, rig_.Manager(), *parameters_, rig_.main,
                                    std::move(setup));
    ASSERT_TRUE(view) << view.error().Text();
    view_ = std::move(*view);
    ASSERT_TRUE(BindSessions(*view_, rig_.product));
    view_->SetFileConfig(&file_config_);
    ASSERT_TRUE(BindTyped(view_->Kit(), "report", [this](const RestArgs& args) {
      reports_.push_back(args.values.empty() ? Json() : Json::parse(args.values[0].dump()));
    }));
    view_->Navigate(local_->URL());
    ASSERT_EQ(NextReport(), "loaded");
  }

  void TearDown() override {
    if (view_) view_->Close();
    if (local_) local_->Close();
  }

  // Runs the window's events until `done` holds.
  template <typename Done>
  void PumpUntil(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  // The next report not taken yet by RunCases or ReportWith.
  Json NextReport() {
    for (;;) {
      while (next_report_ < reports_.size() && taken_.contains(next_report_)) ++next_report_;
      if (next_report_ < reports_.size()) {
        taken_.insert(next_report_);
        return reports_[next_report_++];
      }
      const size_t seen = reports_.size();
      PumpUntil([&] { return reports_.size() > seen; });
    }
  }
  // Each expression's outcome in the page, in order: {"ok": value} or
  // {"err": rejection}.
  Json RunCases(const std::vector<std::string>& cases) {
    view_->Kit().Eval("runCases(" + Json(cases).dump() + ");");
    // The page's own calls (the event log's, the update check's) may
    // arrive in between: the cases' outcomes are the next array.
    for (;;) {
      for (size_t i = next_report_; i < reports_.size(); ++i) {
        if (reports_[i].is_array() && taken_.insert(i).second) return reports_[i];
      }
      const size_t seen = reports_.size();
      PumpUntil([&] { return reports_.size() > seen; });
    }
  }

  // The first report that has `key`, waiting for it; later reports with
  // the key are left for later calls.
  Json ReportWith(const std::string& key) {
    for (;;) {
      for (size_t i = 0; i < reports_.size(); ++i) {
        if (reports_[i].is_object() && reports_[i].contains(key) && taken_.insert(i).second) {
          return reports_[i][key];
        }
      }
      const size_t seen = reports_.size();
      PumpUntil([&] { return reports_.size() > seen; });
    }
  }
  size_t ReportsWith(const std::string& key) const {
    return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const Json& r) {
      return r.is_object() && r.contains(key);
    }));
  }

  static testing::XvfbDisplay* display_;
  static trel::testing::TempDir* data_;
  static trel::testing::TempDir* journal_;
  static httplib::Server* update_server_;
  static std::thread* update_thread_;
  static int update_port_;
  std::set<size_t> taken_;
  std::vector<bool> update_outcomes_;
  DeviceRig rig_;
  std::unique_ptr<parameters::ParametersManager> parameters_;
  config::FileConfig file_config_;
  std::unique_ptr<web::LocalServer> local_;
  std::unique_ptr<WebView> view_;
  std::vector<Json> reports_;
  size_t next_report_ = 0;
  std::vector<std::string> opened_;
};

testing::XvfbDisplay* WebViewWindow::display_ = nullptr;
trel::testing::TempDir* WebViewWindow::data_ = nullptr;
trel::testing::TempDir* WebViewWindow::journal_ = nullptr;
httplib::Server* WebViewWindow::update_server_ = nullptr;
std::thread* WebViewWindow::update_thread_ = nullptr;
int WebViewWindow::update_port_ = 0;

Json Rejected(const std::string& text) { return Json{{"err", text}}; }
Json Resolved(const Json& value) { return Json{{"ok", value}}; }

TEST_F(WebViewWindow, BindingsAnswerFromTheDeviceManagerAndTheEngine) {
  // Before any device is current.
  {
    LogCapture log;
    struct Case {
      std::string call;
      Json outcome;
    } cases[] = {
        {"go_getCurrentDevice()", Rejected("no current device")},
        {"go_GetComputeStats()", Rejected("no current device")},
        {"go_ResetStats()", Rejected("no current device")},
        {"go_sendCommand(7, '')", Rejected("SendCommand Command can not be empty")},
        {"go_sendCommand(0, '{}')", Rejected("SendCommand Invalid instance index")},
        {"go_sendCommand(0)", Rejected("function arguments mismatch")},
        {"go_getAllDevices(1)", Rejected("function arguments mismatch")},
        {"go_sendCommand('x', '{}')", Rejected("cannot decode string \"x\" into an integer")},
        {"go_sendCommand(1.5, '{}')", Rejected("cannot decode number 1.5 into an integer")},
        {"go_updateDevicePort(-1, 0)",
         Rejected("cannot decode number -1 into an integer of this range")},
        {"go_setProcessorName(0, '')", Rejected("SetProcessorName ProcessorName can not be empty")},
        {"go_getProcessorName(0)", Rejected("GetProcessorName Invalid instance index")},
        {"go_isElevated()", Resolved({{"Bool", ::geteuid() == 0}, {"Error", ""}})},
        {"go_getAllIP()", Resolved({"127.0.0.1", "192.0.2.7"})},
        {"typeof GO_EMBEDED_APP + ' ' + GO_EMBEDED_APP", Resolved("boolean true")},
        {"console.golog('tone', 42, {a: [1]})", Resolved(nullptr)},
        {"console.gowarn()", Resolved(nullptr)},
        {"go_checkAdmin('')", Resolved(nullptr)},
        {"go_checkAdmin('guess')", Rejected("invalid admin password")},
    };
    std::vector<std::string> calls;
    for (const Case& c : cases) calls.push_back(c.call);
    Json got = RunCases(calls);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(got[i], cases[i].outcome) << cases[i].call;
    }
    EXPECT_TRUE(log.Has("*** go_GetComputeStats no current device")) << log.Text();
    EXPECT_TRUE(log.Has("*** go_ResetStats no current device")) << log.Text();
    EXPECT_TRUE(log.Has("[WEBVIEW] [tone 42 {\"a\":[1]}]")) << log.Text();
  }

  // The virtual device runs; the window's own clients reach its engines.
  ASSERT_TRUE(rig_.Manager().Start(kVirtual));
  rig_.product.Start();
  auto current = rig_.Manager().AnalyzeJSON(view_->Connection(), "GetCurrentDevice", "");
  ASSERT_TRUE(current.value);
  // The engine's state file is written again when a command changes it.
  const std::string state_file = rig_.main.StorageFolder() + "/TREL Virtual channel_1.state.json";
  std::filesystem::remove(state_file);
  const Json mute = {{"set", {{"settings", {{"general", {{"mute", true}}}}}}}};
  Json got = RunCases({
      "go_getCurrentDevice()",
      "go_GetComputeStats().then(function(s) { return Object.keys(s); })",
      "go_getAllDevices().then(function(d) { return d.indexOf('TREL Virtual') >= 0; })",
      "go_getAllParameters().then(function(p) { return Object.keys(p); })",
      "go_newClient(0)",
      "go_sendCommand(0, " + Json(mute.dump()).dump() + ")",
      "go_setProcessorName(0, 'Studio A')",
      "go_getProcessorName(0)",
      "go_getSession().then(function(s) { return s !== null; })",
      "go_getSession()",
      "go_closeClient(0)",
      "go_getProcessorName(0)",
      "go_openDevice(52001)",
  });
  ASSERT_EQ(got.size(), 13U) << got;
  EXPECT_EQ(got[0], Resolved(Json::parse(current.value->dump())));
  EXPECT_EQ(got[1], Resolved({"Min", "Avg", "Dev", "Max", "Period", "Total"}));
  EXPECT_EQ(got[2], Resolved(true));
  EXPECT_EQ(got[3], Resolved({"Parameters", "DeviceParameters", "Error"}));
  EXPECT_EQ(got[4], Resolved(nullptr));
  ASSERT_TRUE(got[5].contains("ok")) << got[5];
  EXPECT_FALSE(Json::parse(got[5]["ok"].get<std::string>()).contains("ERROR")) << got[5];
  EXPECT_EQ(got[6], Resolved(nullptr));
  EXPECT_EQ(got[7], Resolved("Studio A"));
  EXPECT_EQ(got[8], Resolved(true));
  EXPECT_EQ(got[9], Resolved(nullptr)) << "unchanged since the window received it";
  EXPECT_EQ(got[10], Resolved(nullptr));
  EXPECT_EQ(got[11], Rejected("GetProcessorName Invalid instance index"));
  EXPECT_EQ(got[12], Resolved(nullptr));
  EXPECT_EQ(opened_, std::vector<std::string>{"http://127.0.0.1:52001"});
  EXPECT_TRUE(std::filesystem::exists(state_file));

  // The engine itself shows what the window did.
  auto client = rig_.main.NewClient(0);
  ASSERT_TRUE(client);
  devices::Json state = {{"processorname", nullptr},
                         {"settings", {{"general", {{"mute", nullptr}}}}}};
  ASSERT_TRUE((*client)->Get(state));
  EXPECT_EQ(state["settings"]["general"]["mute"], true);
  EXPECT_EQ(state["processorname"], "Studio A");
  (*client)->Close();

  view_->Close();
  rig_.product.Stop();
  ASSERT_TRUE(rig_.Manager().Stop());
}

TEST_F(WebViewWindow, PageCallsArriveIntactAndOtherOriginsGetNothing) {
  // From another thread, as the device loop calls.
  const std::string text = "  say \"hi\" \\ back\\slash\nnext line\t\x01 </script> done \n";
  std::thread loop([&] {
    view_->Error(text);
    view_->ServerWebStatus("Web server on \"0.0.0.0\"", true);
  });
  loop.join();
  EXPECT_EQ(NextReport(),
            Json({{"Error", "say \"hi\" \\ back\\slash\nnext line\t\x01 </script> done"}}));
  EXPECT_EQ(
      NextReport(),
      Json({{"ServerWebStatus", {{"Message", "Web server on \"0.0.0.0\""}, {"IsError", true}}}}));

  // A host script sending the window elsewhere opens the address in the
  // default browser instead.
  view_->Kit().Eval("location.href = 'http://127.0.0.2:18739/elsewhere';");
  PumpUntil([&] { return view_->Kit().RefusedNavigations() == 1; });
  EXPECT_EQ(opened_, std::vector<std::string>{"http://127.0.0.2:18739/elsewhere"});

  // The same page, no longer of the allowed origin, calls and gets nothing.
  view_->Kit().SetOrigin("http://127.0.0.1:1", nullptr);
  view_->Kit().Eval("go_getAllIP().then(function(v) { report(v); });");
  PumpUntil([&] { return view_->Kit().RefusedCalls() == 1; });
  EXPECT_EQ(reports_.size(), next_report_);
}

TEST_F(WebViewWindow, TheEventLogAndTheUpdateCheckReachThePage) {
  // The last minute of the source's entries, once, however often the page
  // registers; then each new entry as it is written.
  EXPECT_EQ(RunCases({"go_RegisterEvent()", "go_RegisterEvent()"}),
            Json::array({Resolved(nullptr), Resolved(nullptr)}));
  EXPECT_EQ(ReportWith("AddLog"), Json::array({8, "say \"hi\"\nnext line"}));
  ASSERT_TRUE(trel::testing::WriteJournalFile(
      (*journal_) / "after.journal",
      {{std::chrono::system_clock::now(), "HALDRIN.asio", 4, "written later"}}));
  EXPECT_EQ(ReportWith("AddLog"), Json::array({2, "written later"}));
  EXPECT_EQ(ReportsWith("AddLog"), 2u);

  // A check answers its identifier at once; the answer reaches the page and
  // the tray's state. The identifier stays cancellable until cleaned.
  EXPECT_EQ(RunCases({"go_CheckUpdate(false)"}),
            Json::array({Resolved({{"Uint64", 0}, {"Error", ""}})}));
  Json success = ReportWith("OnUpdateSuccess");
  EXPECT_EQ(success["version"], "2.1.0");
  EXPECT_EQ(success["wiki"], "https://example.invalid/w");
  EXPECT_EQ(success["silentmode"], false);
  PumpUntil([&] { return !update_outcomes_.empty(); });
  EXPECT_EQ(update_outcomes_, std::vector<bool>{true});
  EXPECT_EQ(RunCases({"go_CancelUpdate(0)", "go_CleanUpdate(0)", "go_CancelUpdate(0)",
                      "go_CheckUpdate('yes')"}),
            Json::array({Resolved({{"Bool", true}, {"Error", ""}}),
                         Resolved({{"Bool", true}, {"Error", ""}}),
                         Resolved({{"Bool", false}, {"Error", ""}}),
                         Json{{"err", "cannot decode string \"yes\" into bool"}}}));
}

TEST_F(WebViewWindow, TheEventViewerIsATerminalFollowingTheSource) {
  // A stand-in terminal that writes down how it was started.
  trel::testing::TempDir bin;
  const std::string args_file = bin / "args";
  trel::testing::WriteFile(bin / "x-terminal-emulator",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file + ".tmp' && mv '" +
                               args_file + ".tmp' '" + args_file + "'\n");
  ASSERT_EQ(chmod((bin / "x-terminal-emulator").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.Path() + ":" + path).c_str(), 1);
  EXPECT_EQ(RunCases({"go_openEventLog()"}), Json::array({Resolved(nullptr)}));
  setenv("PATH", path.c_str(), 1);
  // The stand-in runs detached; its file appears when it is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(args_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(trel::testing::ReadFile(args_file),
            "-e\njournalctl\n--follow\n--lines=200\n--identifier=HALDRIN.asio\n--directory=" +
                journal_->Path() + "\n");
}

TEST_F(WebViewWindow, HandOversToTheDeviceLoopNeverHoldTheWindow) {
  // Nobody listens: the calls return and a later call completes.
  Json got = RunCases({"go_setTheme('dark')", "go_webview_ready()", "go_restartServerWeb()",
                       "go_webview_ready()", "go_getAllIP()"});
  EXPECT_EQ(got, Json({Resolved(nullptr), Resolved(nullptr), Resolved(nullptr), Resolved(nullptr),
                       Resolved({"127.0.0.1", "192.0.2.7"})}));
  EXPECT_TRUE(view_->IsReady().IsClosed());
  EXPECT_EQ(file_config_.UserParam().Theme, "dark");
  EXPECT_EQ(view_->ThemesOffered(), 1U);
  EXPECT_EQ(view_->ThemesDelivered(), 0U);

  // The loop listens, and takes what the page gave.
  EXPECT_EQ(view_->GetUpdateTheme().ReceiveFor(std::chrono::seconds(30)), "dark");
  EXPECT_EQ(view_->RestartServerWeb().ReceiveFor(std::chrono::seconds(30)), "");

  // The newest theme wins over one that waits behind a theme not yet taken.
  got = RunCases({"go_setTheme('light')", "go_setTheme('blue')", "go_setTheme('green')",
                  "go_updateLogInOut('live')", "go_updateLogInOut('guest')"});
  EXPECT_EQ(got, Json({Resolved(nullptr), Resolved(nullptr), Resolved(nullptr), Resolved(nullptr),
                       Rejected("account not found")}));
  EXPECT_EQ(file_config_.Account(), "live");
  std::vector<std::string> themes;
  while (themes.empty() || themes.back() != "green") {
    auto theme = view_->GetUpdateTheme().ReceiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(theme);
    themes.push_back(*theme);
  }
  // Each theme taken is newer than the one before; the last is the newest.
  const std::vector<std::string> order = {"light", "blue", "green"};
  auto position = [&](const std::string& t) { return std::find(order.begin(), order.end(), t); };
  for (size_t i = 0; i < themes.size(); ++i) {
    ASSERT_NE(position(themes[i]), order.end()) << themes[i];
    if (i > 0) {
      EXPECT_LT(position(themes[i - 1]), position(themes[i]));
    }
  }

  // A value still waiting when the window closes is withdrawn.
  RunCases({"go_setTheme('late')"});
  while (!view_->GetUpdateTheme().Offered()) std::this_thread::yield();
  view_->Close();
  EXPECT_FALSE(view_->GetUpdateTheme().Offered());
}

// What the device loop sends out, kept for a test on the window's thread.
class LoopEvents {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    cv_.notify_all();
  }
  bool WaitFor(const std::string& event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST_F(WebViewWindow, TheDeviceLoopStartsOnTheReadySignalAndTakesThePagesRequests) {
  LoopEvents events;
  app::DeviceLoopHooks hooks;
  hooks.window_ready = &view_->IsReady();
  hooks.theme_change = &view_->GetUpdateTheme();
  hooks.web_server_restart = &view_->RestartServerWeb();
  hooks.send_event = [&](const std::string& command, const std::string& data) {
    events.Add(command + " " + data);
  };
  hooks.start_web_server = [&] { events.Add("start web server"); };
  app::DeviceLoop loop(rig_.Manager(), rig_.product, rig_.product, *view_, kVirtual, hooks);
  loop.Start();

  EXPECT_EQ(RunCases({"go_webview_ready()"}), Json({Resolved(nullptr)}));
  ASSERT_TRUE(loop.WaitFor([](const auto& c) { return c.starts >= 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(RunCases({"go_setTheme('night')", "go_restartServerWeb()"}),
            Json({Resolved(nullptr), Resolved(nullptr)}));
  EXPECT_TRUE(events.WaitFor("UpdateTheme night"));
  EXPECT_TRUE(events.WaitFor("start web server"));
  EXPECT_EQ(file_config_.UserParam().Theme, "night");

  // The loop's page calls reach the page, through the window's thread.
  view_->Kit().Eval("document.AsioReset = function() { report('AsioReset'); };");
  view_->AsioReset();
  EXPECT_EQ(NextReport(), "AsioReset");
  loop.Stop();
}

}  // namespace
}  // namespace trel::ui
