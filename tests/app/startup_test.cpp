// The program's start: the library search, the usage, the fatal end when no
// library is found, the logger registration and an orderly stop.
#include "app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "log/log.h"
#include "log/logger.h"
#include "process/dynlib/errors.h"
#include "test_support.h"

namespace trel::app {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Each fixture variant is a prebuilt library: "full" has every required function, and
// "no_getversion" lacks one.
std::string Fixture(const std::string& variant) {
  return testing::TestBinDir() + "/fixtures/" + variant + "/veldor.haldrin.so";
}

// Keeps the text of every record, so the test can pick out the lines the search logs.
class Capture : public log::Writer {
 public:
  void Write(const log::Record& r) override { lines.push_back(std::string(r.text)); }
  std::vector<std::string> lines;
};

// The prefix forms the names of the functions the library must export, such as
// "haldrin_GetVersion".
procloader::Config Record(const std::string& library) {
  return {.Name = "Haldrin", .Library = library, .Prefix = "haldrin_", .Shortname = "haldrin"};
}

// kVerb3 makes each searched folder appear in the log. The pid in the name keeps the library
// unique to this run. The search starts at a/b/c and goes up one folder at a time; it finds the
// library in a, so it logs three folders and never reaches root.
TEST(FindLibPath, WalksUpwardsFromTheStartFolder) {
  log::Init(log::kVerb3);
  auto capture = std::make_shared<Capture>();
  log::MainLogger()->AddWriter(capture);

  testing::TempDir root;
  fs::create_directories(root / "a/b/c");
  std::string name = "trel-walk-" + std::to_string(getpid());
  testing::CopyFile(Fixture("full"), root / ("a/" + name + ".so"));

  auto found = findLibPath(Record(name), root / "a/b/c");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ((*found)->GetLibraryPath(), root / ("a/" + name + ".so"));
  std::vector<std::string> searched;
  for (const auto& line : capture->lines) {
    if (line.starts_with("Search DLL in ")) searched.push_back(line);
  }
  EXPECT_EQ(searched, (std::vector<std::string>{"Search DLL in " + (root / "a/b/c"),
                                                "Search DLL in " + (root / "a/b"),
                                                "Search DLL in " + (root / "a")}));
}

TEST(FindLibPath, StopsAtALibraryMissingARequiredFunction) {
  testing::TempDir root;
  fs::create_directories(root / "a/b");
  std::string name = "trel-broken-" + std::to_string(getpid());
  // The broken copy sits nearer the start than the full one: the search stops at the first match
  // and fails with kMissingFunction, naming the prefixed function, instead of going on upward.
  testing::CopyFile(Fixture("no_getversion"), root / ("a/" + name + ".so"));
  testing::CopyFile(Fixture("full"), root / (name + ".so"));  // never reached

  auto found = findLibPath(Record(name), root / "a/b");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Is(dynlib::kMissingFunction)) << found.error().Text();
  EXPECT_THAT(found.error().Text(), HasSubstr("haldrin_GetVersion"));
}

TEST(FindLibPath, NothingAnywhereEndsWithNotFound) {
  testing::TempDir root;
  // An empty temporary folder and a name unique to this run mean nothing matches at the start or
  // above it.
  auto found = findLibPath(Record("trel-nowhere-" + std::to_string(getpid())), root.Path());
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Is(dynlib::kLibraryNotFound));
}

std::string Program() { return testing::BinDir() + "/haldrin-trel"; }

// --help exits 0 and prints every option with its text on stdout; stderr stays empty.
TEST(Program, HelpListsEveryOption) {
  auto run = testing::Run({Program(), "--help"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char* text : {"--device", "Device to use", "--minimize", "Start application minimize",
                           "--disabletray", "Disable tray icon", "--admin", "Start as admin",
                           "--help", "Show help", "--verbose", "Be more verbose"}) {
    EXPECT_THAT(run.out, HasSubstr(text));
  }
  EXPECT_EQ(run.err, "");  // nothing logged before the options are read
}

// An unknown option exits with 1 and prints the error and the usage on stderr.
TEST(Program, MalformedLineGivesTheErrorAndUsage) {
  auto run = testing::Run({Program(), "--nosuch"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("--nosuch"));
  EXPECT_THAT(run.err, HasSubstr("Show help"));
}

TEST(Program, NoLibraryAnywhereIsOneFatalLine) {
  testing::TempDir dir;
  // The copy is run from an empty folder, so the search from there finds no library; owner_all
  // makes the copy executable.
  testing::CopyFile(Program(), dir / "haldrin-trel");
  fs::permissions(dir / "haldrin-trel", fs::perms::owner_all);
  auto run = testing::Run({dir / "haldrin-trel"}, dir.Path());
  EXPECT_EQ(run.exit_code, 1);
  // regex_match must cover all of stderr, so the run printed exactly one timestamped FATAL line.
  std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} FATAL Failed to load veldor\.haldrin: dynamic library not found.*\n)");
  EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
}

TEST(Program, RegistersItsLoggerAndStopsInOrderOnSigterm) {
  testing::TempDir dir;
  testing::CopyFile(Program(), dir / "haldrin-trel");
  fs::permissions(dir / "haldrin-trel", fs::perms::owner_all);
  testing::CopyFile(Fixture("full"), dir / "veldor.haldrin.so");

  // Every 25 ms, for at most 400 tries (about ten seconds), the stopper finds the program with
  // pgrep, reads "Threads:" from /proc, and sends SIGTERM once there are at least two threads.
  std::thread stopper([&] {
    // The stop signals are blocked before the log drainer thread starts, so
    // once the program has a second thread it is safe to ask it to stop.
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      auto pgrep = testing::Run({"/usr/bin/pgrep", "-f", dir / "haldrin-trel"});
      if (pgrep.exit_code != 0) continue;
      pid_t pid = std::stoi(pgrep.out);
      std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
      size_t at = status.find("Threads:");
      if (at == std::string::npos) continue;
      // 8 skips the "Threads:" label itself, and stoi skips the whitespace before the count.
      if (std::stoi(status.substr(at + 8)) >= 2) {
        kill(pid, SIGTERM);
        return;
      }
    }
  });
  auto run = testing::Run({dir / "haldrin-trel", "-vvv"}, dir.Path(), 20000);
  stopper.join();
  // Exit 0 together with "End..." shows that SIGTERM led to an orderly stop.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("VERB  Starting..."));
  EXPECT_THAT(run.err, HasSubstr("VERB3 DLL found"));
  // The library's own line came back through the host logger at its severity
  // (the fixture writes it when it is given the threshold, 4 + 3).
  EXPECT_THAT(run.err, HasSubstr("INFO  fixture: log severity 7"));
  EXPECT_THAT(run.err, HasSubstr("VERB  End..."));
}

}  // namespace
}  // namespace trel::app
