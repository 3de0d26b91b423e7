// The whole program on a desktop: a private X server with a window manager,
// the real window showing the local server's page, whose ready call starts
// the virtual device. The window manager closes the window as a user's
// click on its close button would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../ui/openbox_wm.h"
#include "../ui/xvfb_display.h"
#include "program_child.h"
#include "test_support.h"

namespace trel::app {
namespace {

constexpr const char* kTitle = "VELDOR HALDRIN (Asio Mode)";
constexpr const char* kDeviceRuns = "INFO  Device \"TREL Virtual\" runs with 4 instances";

// wmctrl on the private display: the window list ("-l") or a close request
// for the window with a title ("-c"), as the window manager carries it out.
testing::RunResult Wmctrl(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + display, "wmctrl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv);
}

// Waits (a minute at most) until `holds` is true of the window list.
template <typename F>
bool WaitForList(const std::string& display, F holds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    testing::RunResult list = Wmctrl(display, {"-l"});
    if (list.exit_code == 0 && holds(list.out)) return true;
  }
  return false;
}

bool Listed(const std::string& list) { return list.find(kTitle) != std::string::npos; }

class ProgramWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Ok());
    ASSERT_EQ(installation_.Install(), "");
    manager_ = std::make_unique<testing::OpenboxWm>();
    ASSERT_TRUE(manager_->Ok());
  }
  std::unique_ptr<testing::ProgramChild> Start(const std::vector<std::string>& options) {
    std::vector<std::string> argv{testing::BinDir() + "/haldrin-trel", "-v", "-e", "TREL Virtual"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> env = installation_.Env();
    env.push_back("DISPLAY=" + xvfb_.Display());
    env.push_back("HOME=" + home_.Path());
    env.push_back("TMPDIR=" + home_.Path());
    return std::make_unique<testing::ProgramChild>(argv, env);
  }

  testing::XvfbDisplay xvfb_;
  testing::TempDir home_;
  testing::Installation installation_{home_};
  std::unique_ptr<testing::OpenboxWm> manager_;
};

// Without the tray the close button ends the program, and `minimize` does
// nothing: the window shows. The page's ready call started the device.
TEST_F(ProgramWindow, WithoutTheTrayTheWindowShowsAndClosingItEndsTheProgramInOrder) {
  auto child = Start({"-t", "-m"});
  ASSERT_TRUE(child->ReadUntil(kDeviceRuns)) << child->Seen();
  ASSERT_TRUE(WaitForList(xvfb_.Display(), Listed)) << "the window is shown";
  EXPECT_EQ(Wmctrl(xvfb_.Display(), {"-c", kTitle}).exit_code, 0);
  const int status = child->Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << child->Seen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << child->Seen();
  const std::string& log = child->Seen();
  EXPECT_NE(log.find("End..."), std::string::npos) << log;
  // Our own ERROR lines ("<stamp> ERROR <text>"); the web engine's
  // processes write their own diagnostics ("ERROR: WebKit ...") when loads
  // are cut short by the window closing.
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  EXPECT_EQ(log.find("running headless"), std::string::npos) << log;
}

// With the tray the close button hides the window; the program and its
// audio go on until it is told to stop.
TEST_F(ProgramWindow, WithTheTrayClosingHidesTheWindowAndTheProgramPlaysOn) {
  auto child = Start({});
  ASSERT_TRUE(child->ReadUntil(kDeviceRuns)) << child->Seen();
  ASSERT_TRUE(WaitForList(xvfb_.Display(), Listed)) << "the window is shown";
  EXPECT_EQ(Wmctrl(xvfb_.Display(), {"-c", kTitle}).exit_code, 0);
  ASSERT_TRUE(WaitForList(xvfb_.Display(), [](const std::string& list) { return !Listed(list); }))
      << "the window is hidden";
  EXPECT_TRUE(child->Running()) << child->Seen();
  EXPECT_EQ(child->Seen().find("AsioReset"), std::string::npos) << "the device was not stopped";
  const int status = child->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << child->Seen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << child->Seen();
  EXPECT_NE(child->Seen().find("End..."), std::string::npos) << child->Seen();
}

// Started minimised with the tray: no window shows, the device still
// starts (the page loads in the hidden window).
TEST_F(ProgramWindow, MinimisedWithTheTrayNoWindowShowsAndTheDeviceStarts) {
  auto child = Start({"-m"});
  ASSERT_TRUE(child->ReadUntil(kDeviceRuns)) << child->Seen();
  EXPECT_FALSE(Listed(Wmctrl(xvfb_.Display(), {"-l"}).out));
  const int status = child->Stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << child->Seen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << child->Seen();
}

}  // namespace
}  // namespace trel::app
