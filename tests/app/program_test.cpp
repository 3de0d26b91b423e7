// The program as a newcomer runs it: on the virtual device it says which
// device runs with how many instances, plays until interrupted, then stops
// in order and ends with 0.
#include <gtest/gtest.h>

#include <string>

#include "program_child.h"
#include "test_support.h"

namespace trel::app {
namespace {

TEST(Program, PlaysTheVirtualDeviceUntilInterrupted) {
  testing::TempDir home;
  testing::Installation installation(home);
  ASSERT_EQ(installation.Install(), "");

  testing::ProgramChild child({testing::BinDir() + "/haldrin-trel", "-e", "TREL Virtual"},
                              installation.Env());
  ASSERT_TRUE(child.ReadUntil("INFO  Device \"TREL Virtual\" runs with 4 instances"))
      << child.Seen();
  int status = child.Stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(status)) << child.Seen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.Seen();
  EXPECT_EQ(child.Seen().find("ERROR"), std::string::npos) << child.Seen();
}

}  // namespace
}  // namespace trel::app
