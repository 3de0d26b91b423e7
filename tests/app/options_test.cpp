// The command line.
#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace trel::app {
namespace {

// Puts a program name in front as argv[0], as ParseOptions reads a real argc/argv pair whose first
// entry is the program; the string literals outlive the call, so handing over the vector's data()
// is enough.
ParseOutcome Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "haldrin-trel");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(Options, ValuesAndFlags) {
  // With no arguments the parse succeeds with verbose 0 and an empty device.
  auto none = Parse({});
  ASSERT_TRUE(none.options);
  EXPECT_EQ(none.options->verbose, 0);
  EXPECT_EQ(none.options->device, "");

  auto all = Parse({"-e", "Virtual Device", "-m", "--disabletray", "-a"});
  ASSERT_TRUE(all.options);
  EXPECT_EQ(all.options->device, "Virtual Device");
  EXPECT_TRUE(all.options->minimize);
  EXPECT_TRUE(all.options->disabletray);
  EXPECT_TRUE(all.options->admin);

  // The long form takes its value after '=' as well as the short form taking the next word.
  auto long_device = Parse({"--device=JACK"});
  ASSERT_TRUE(long_device.options);
  EXPECT_EQ(long_device.options->device, "JACK");
}

// Each -v counts one, letters bundled in one word count singly, and --verbose mixes with them:
// "--verbose -vv" gives 3.
TEST(Options, VerboseIsCounted) {
  struct Case {
    std::vector<const char*> args;
    int verbose;
  } cases[] = {{{"-v"}, 1}, {{"-v", "-v"}, 2}, {{"-vv"}, 2}, {{"--verbose", "-vv"}, 3}};
  for (const auto& c : cases) {
    auto parsed = Parse(c.args);
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->verbose, c.verbose);
  }
}

// Help ends the program with 0 even among other options; an unknown option, -e lacking its value
// and a stray word end it with 1. Output is captured only to keep it out of the test log and is
// dropped afterwards.
TEST(Options, HelpAndMalformedLinesEndTheProgram) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  struct Case {
    std::vector<const char*> args;
    int exit_code;
  } cases[] = {{{"-h"}, 0},
               {{"-v", "--help", "-e", "x"}, 0},
               {{"--nosuch"}, 1},
               {{"-e"}, 1},
               {{"extra"}, 1}};
  for (const auto& c : cases) {
    auto parsed = Parse(c.args);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exit_code, c.exit_code);
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace trel::app
