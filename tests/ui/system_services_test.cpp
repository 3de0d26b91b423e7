// Execute and the private temporary folder, against the real system: the
// child is observed through files it writes (waited for with inotify), its
// session, parent and open descriptors are read from /proc, and no child of
// ours is left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "ui/window/window_helpers.h"

namespace trel::ui {
namespace {

using namespace std::chrono_literals;

// Waits until every file in `names` exists in `folder` (bounded).
bool WaitForFiles(const std::string& folder, const std::vector<std::string>& names) {
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  auto all_there = [&] {
    for (const std::string& name : names) {
      if (!std::filesystem::exists(folder + "/" + name)) return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool ok = all_there();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    pollfd event{.fd = watch, .events = POLLIN, .revents = 0};
    if (poll(&event, 1, 1000) > 0) {
      char buffer[4096];
      [[maybe_unused]] ssize_t ignored = read(watch, buffer, sizeof buffer);
    }
    ok = all_there();
  }
  close(watch);
  return ok;
}

// True when this process has no child at all, running or dead.
bool NoChildren() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The report of tests/ui/process_report: "fds 0 1 2", "ppid N", "sid N".
std::string ReportLine(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

TEST(ExecuteTest, StartsADetachedChildInItsOwnSessionWithOnlyStandardDescriptors) {
  testing::TempDir dir;
  // A descriptor that a careless spawn would pass on.
  int leaky = dup(2);
  ASSERT_GE(leaky, 3);
  std::string reporter = testing::TestBinDir() + "/ui_process_report";
  ASSERT_TRUE(std::filesystem::exists(reporter)) << reporter;
  Execute("'" + reporter + "' '" + dir / "report" + "'");
  // The intermediate process is reaped before Execute returns and the
  // child belongs to someone else: nothing of ours is left, dead or alive.
  EXPECT_TRUE(NoChildren());
  ASSERT_TRUE(WaitForFiles(dir.Path(), {"report"}));
  close(leaky);

  std::string report = testing::ReadFile(dir / "report");
  EXPECT_EQ(ReportLine(report, "fds"), "0 1 2 ") << report;
  EXPECT_NE(ReportLine(report, "ppid"), std::to_string(getpid()));
  EXPECT_NE(ReportLine(report, "sid"), std::to_string(getsid(0)));
  EXPECT_NE(ReportLine(report, "sid"), "");
  EXPECT_TRUE(NoChildren());
}

TEST(ExecuteTest, SplitsWordsLikeAShellButRunsNone) {
  testing::TempDir dir;
  Execute("/usr/bin/touch \"" + dir / "a b;c" + "\" '" + dir / "$HOME" + "' " + dir.Path() +
          "/plain\\ name");
  ASSERT_TRUE(WaitForFiles(dir.Path(), {"a b;c", "$HOME", "plain name"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));

  // The same through an argument vector, which is taken as it is.
  Execute(std::vector<std::string>{"touch", dir / "vector 'quoted'"});
  ASSERT_TRUE(WaitForFiles(dir.Path(), {"vector 'quoted'"}));
  EXPECT_TRUE(NoChildren());
}

TEST(ExecuteTest, FailuresAreSilentAndLeaveNoChild) {
  for (const char* command_line :
       {"", "   ", "/nonexistent/program argument", "no-such-program-anywhere", "'unterminated"}) {
    SCOPED_TRACE(command_line);
    Execute(command_line);
    EXPECT_TRUE(NoChildren());
  }
  Execute(std::vector<std::string>{});
  EXPECT_TRUE(NoChildren());
}

TEST(PrivateTempFolderTest, IsNewPrivateAndNamedWithDigits) {
  testing::TempDir base;
  setenv("TMPDIR", base.Path().c_str(), 1);
  // Even a permissive umask gives no one else access.
  mode_t saved = umask(0);
  auto first = MakePrivateTempFolder();
  auto second = MakePrivateTempFolder();
  umask(saved);
  unsetenv("TMPDIR");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(*first, *second);
  for (const std::string& path : {*first, *second}) {
    SCOPED_TRACE(path);
    std::string name = std::filesystem::path(path).filename();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), base.Path());
    ASSERT_EQ(name.rfind("adm", 0), 0U);
    ASSERT_GT(name.size(), 3U);
    EXPECT_EQ(name.find_first_not_of("0123456789", 3), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700U);
  }

  // The removal takes everything below.
  std::filesystem::create_directories(*first + "/inner/deeper");
  testing::WriteFile(*first + "/inner/deeper/file", "data");
  RemoveFolder(*first);
  EXPECT_FALSE(std::filesystem::exists(*first));
  RemoveFolder(*first);  // already gone: nothing happens
  EXPECT_TRUE(std::filesystem::exists(*second));
}

TEST(PrivateTempFolderTest, MissingBaseFolderFails) {
  setenv("TMPDIR", "/nonexistent/trel-base", 1);
  auto folder = MakePrivateTempFolder("adm");
  unsetenv("TMPDIR");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(kTempFolderFailed));
  EXPECT_EQ(folder.error().Code(), ENOENT);
}

}  // namespace
}  // namespace trel::ui
