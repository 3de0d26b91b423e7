// The restarts: the new program's arguments and the elevated start's two
// outcomes (an elevator that refuses, one that runs the program).
#include "app/restart/restart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

// The argument string is split on runs of spaces and tabs, the program path goes first, and "-t"
// is appended only when the tray is disabled, even with no words.
TEST(Restart, TheNewProgramsArgumentsAreTheWordsThenTheTraySwitch) {
  struct Case {
    std::string arguments;
    bool disabletray;
    Argv expected;
  };
  const Case cases[] = {
      {"", false, {"/opt/trel"}},
      {"-a", false, {"/opt/trel", "-a"}},
      {"-a", true, {"/opt/trel", "-a", "-t"}},
      {"  -m \t -e  Card ", false, {"/opt/trel", "-m", "-e", "Card"}},
      {"", true, {"/opt/trel", "-t"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trel::app::RestartArgv("/opt/trel", c.arguments, c.disabletray), c.expected)
        << "arguments '" << c.arguments << "'";
  }
}

// An elevator that exits 126, or one that cannot be run at all, yields no process id.
TEST(Restart, AnElevatorThatRefusesLeavesNoProgram) {
  EXPECT_FALSE(trel::app::LaunchElevated({"/bin/sh", "-c", "exit 126"}, {"/bin/sleep", "30"}));
  EXPECT_FALSE(trel::app::LaunchElevated({"/nonexistent/pkexec"}, {"/bin/sleep", "30"}));
}

// With no assignments env replaces itself by the program, so the returned pid must already show
// /bin/sleep as its first command-line word; the kill keeps the sleep from outliving the test.
TEST(Restart, AnElevatorThatRunsTheProgramIsSeenToHaveDoneSo) {
  // env, like pkexec after the user agreed, replaces itself by the program.
  auto pid = trel::app::LaunchElevated({"/usr/bin/env"}, {"/bin/sleep", "30"});
  ASSERT_TRUE(pid.has_value());
  std::ifstream cmdline("/proc/" + std::to_string(*pid) + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  EXPECT_EQ(first, "/bin/sleep");
  ::kill(*pid, SIGTERM);
}

// The two variables are taken from the current environment into the list for the elevated start.
TEST(Restart, TheElevatedEnvironmentKeepsTheDisplayAndTheSettingsFolder) {
  ::setenv("DISPLAY", ":42", 1);
  ::setenv("XDG_CONFIG_HOME", "/home/op/.config", 1);
  const Argv env = trel::app::ElevatedEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:42"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "XDG_CONFIG_HOME=/home/op/.config"), env.end());
}

}  // namespace
