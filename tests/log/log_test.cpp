// The logging module: line layout, thresholds, colours, the queued ring.
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "log/console_writer.h"
#include "log/custom_log.h"
#include "log/line_format.h"
#include "log/log_queue.h"
#include "log/logger.h"
#include "test_support.h"

namespace trel::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Capture : public Writer {
 public:
  void Write(const Record& r) override { lines.push_back(std::string(r.text)); }
  std::vector<std::string> lines;
};

// Builds a record with a fixed wall-clock second and microsecond, so FormatLine's output does not
// depend on when the test runs.
Record At(int64_t seconds, int32_t micros, int severity, std::string_view text) {
  Record r;
  r.seconds = seconds;
  r.microseconds = micros;
  r.severity = severity;
  r.text = text;
  return r;
}

TEST(LineFormat, LayoutPadsTheSeverityToFiveCharacters) {
  // The expected strings are in UTC; setting TZ and calling tzset makes a local-time conversion
  // give the same clock time on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-01 09:05:07 UTC
  const int64_t t = 1772355907;
  struct Case {
    int severity;
    int micros;
    const char* want;
  } cases[] = {
      {kInfo, 42000, "2026-03-01 09:05:07.042 INFO  Starting...\n"},
      {kVerb2, 999999, "2026-03-01 09:05:07.999 VERB2 Starting...\n"},
      {kWarn, 0, "2026-03-01 09:05:07.000 WARN  Starting...\n"},
      {kFatal, 1500, "2026-03-01 09:05:07.001 FATAL Starting...\n"},
      {42, 0, "2026-03-01 09:05:07.000 NONE  Starting...\n"},
  };
  // Milliseconds are cut, not rounded: 999999 µs prints .999 and 1500 µs prints .001. An unknown
  // severity such as 42 prints as NONE, padded to five characters like INFO and WARN.
  for (const auto& c : cases)
    EXPECT_EQ(FormatLine(At(t, c.micros, c.severity, "Starting...")), c.want);
}

TEST(LineFormat, ShortFunctionName) {
  // The return type and the parameter list are stripped. A bare name, or an empty string, comes
  // back unchanged.
  EXPECT_EQ(ShortFunctionName("void trel::Device::Start(int)"), "trel::Device::Start");
  EXPECT_EQ(ShortFunctionName("main"), "main");
  EXPECT_EQ(ShortFunctionName(""), "");
}

// Severity 10 is missing from every admitted set, even at threshold 12, where 11 and 12 are
// admitted. So the debug level is skipped rather than acting as a ceiling.
TEST(Logger, ThresholdAdmitsUpToItsSeverityAndNeverDebug) {
  struct Case {
    int threshold;
    std::set<int> admitted;
  } cases[] = {
      {4, {1, 2, 3, 4}},
      {6, {1, 2, 3, 4, 5, 6}},
      {10, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}},
  };
  for (const auto& c : cases) {
    Logger logger(c.threshold);
    for (int s = 1; s <= 12; ++s) {
      // The streamed threshold and severity name the failing case.
      EXPECT_EQ(logger.Admits(s), c.admitted.count(s) == 1) << c.threshold << " " << s;
    }
  }
}

// Only text that ends in a line feed is kept: "a\nb" gives {"a"}, so a line written without its
// line feed is not counted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(Console, RedirectedStandardErrorGetsPlainUtf8Lines) {
  // "direct" matches no mode of log_probe, so it takes the default path of writing each line
  // directly. "queued" sends the same lines through the ring.
  for (const char* mode : {"direct", "queued"}) {
    auto run = testing::Run({testing::TestBinDir() + "/log_probe", "4", mode});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Standard error is captured here, not a terminal, so no colour escape may appear.
    EXPECT_THAT(run.err, Not(HasSubstr("\x1b")));
    // The probe logs this line before Init, and it must be dropped.
    EXPECT_THAT(run.err, Not(HasSubstr("before init")));
    auto lines = Lines(run.err);
    // Severity 0 is not above any threshold and prints as NONE; then FATAL,
    // ERROR, WARN, INFO and the UTF-8 line.
    ASSERT_EQ(lines.size(), 6u) << run.err;
    // Date, time with three digits of milliseconds, then the severity name in a five-character
    // field.
    std::regex layout(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (NONE |FATAL|ERROR|WARN |INFO ) .*)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, layout)) << line;
    // The probe logs severities 0 to 11 in order; threshold 4 keeps 0 to 4, which with the UTF-8
    // line gives the six lines, indexed by severity.
    EXPECT_THAT(lines[0], HasSubstr(" NONE  line 0"));
    EXPECT_THAT(lines[1], HasSubstr(" FATAL line 1"));
    EXPECT_THAT(lines[4], HasSubstr(" INFO  line 4"));
    // An invalid byte is replaced, valid UTF-8 is kept.
    EXPECT_THAT(lines[5], HasSubstr("caf\xc3\xa9 bad\xef\xbf\xbd byte"));
  }
}

TEST(Console, ThresholdTenWritesEverySeverityButDebug) {
  auto run = testing::Run({testing::TestBinDir() + "/log_probe", "10"});
  ASSERT_EQ(run.exit_code, 0);
  // Names are matched with their padding, such as "WARN " and "INFO ", so each must sit in the
  // five-character field right before the text.
  for (const char* name :
       {"FATAL", "ERROR", "WARN ", "INFO ", "VERB ", "VERB2", "VERB3", "VERB4", "VERB5"}) {
    EXPECT_THAT(run.err, HasSubstr(std::string(" ") + name + " line")) << name;
  }
  EXPECT_THAT(run.err, Not(HasSubstr("DEBUG")));
  EXPECT_THAT(run.err, Not(HasSubstr("line 11")));  // above the threshold
}

TEST(Console, TerminalGetsColouredLines) {
  int master = -1;
  // forkpty makes a pseudo-terminal the child's standard streams, so the console writer sees a
  // terminal and colours its lines.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string probe = testing::TestBinDir() + "/log_probe";
    // Threshold 5 admits severity 5, the VERB line checked below.
    execl(probe.c_str(), probe.c_str(), "5", nullptr);
    _exit(127);
  }
  std::string out;
  char buffer[1024];
  // Reading ends when read returns 0 or an error, which happens once the child has exited and
  // closed its side of the terminal.
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_THAT(out, HasSubstr("\x1b[97;41m"));  // FATAL: bright white on red
  EXPECT_THAT(out, HasSubstr("\x1b[91m"));     // ERROR: bright red
  EXPECT_THAT(out, HasSubstr("\x1b[96m"));     // VERB: bright cyan
  // The reset sequence that ends a coloured line.
  EXPECT_THAT(out, HasSubstr("\x1b[0m"));
}

// Four threads each write 500 lines of 200 copies of their own letter through one writer. A line
// whose last 200 characters are not all the same letter shows two writes mixed together.
TEST(Console, ConcurrentWritersNeverInterleaveLines) {
  testing::TempDir dir;
  int fd = open((dir / "log").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The writer lives in this block, so it is destroyed before the descriptor is closed below.
    ConsoleWriter writer(fd, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        std::string text(200, static_cast<char>('a' + t));
        for (int i = 0; i < 500; ++i) writer.Write(MakeRecord(kInfo, text));
      });
    }
    for (auto& th : threads) th.join();
  }
  close(fd);
  auto lines = Lines(testing::ReadFile(dir / "log"));
  // 4 threads × 500 lines.
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& line : lines) {
    std::string body = line.substr(line.size() - 200);
    EXPECT_EQ(body, std::string(200, body[0]));
  }
}

// The ring holds 1024 records. The 1025th push is refused and counted, and the accepted records
// pop in the order they were pushed.
TEST(LogQueue, FullRingDropsTheNewestAndCountsIt) {
  LogQueue queue;
  for (int i = 0; i < 1024; ++i) {
    std::string text = "r" + std::to_string(i);
    ASSERT_TRUE(queue.Push(MakeRecord(kInfo, text)));
  }
  EXPECT_FALSE(queue.Push(MakeRecord(kInfo, "r1024")));
  EXPECT_EQ(queue.Dropped(), 1u);
  LogQueue::Storage storage;
  Record r;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(queue.Pop(r, storage));
    EXPECT_EQ(r.text, "r" + std::to_string(i));
  }
  EXPECT_FALSE(queue.Pop(r, storage));
  // The freed slots take a new lap.
  EXPECT_TRUE(queue.Push(MakeRecord(kWarn, "again")));
  ASSERT_TRUE(queue.Pop(r, storage));
  EXPECT_EQ(r.text, "again");
  EXPECT_EQ(r.severity, kWarn);
}

TEST(LogQueue, ManyProducersOneConsumerLoseNothingThatWasAccepted) {
  LogQueue queue;
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  // Each text "t:i" is unique, so the set's size equals the accepted count only if nothing was
  // lost or delivered twice.
  std::set<std::string> seen;
  std::thread consumer([&] {
    LogQueue::Storage storage;
    Record r;
    for (;;) {
      // done is read before the Pop. A failed Pop after done was seen then proves the ring empty,
      // because all producers were joined before done was set. Reading it after a failed Pop could
      // break while records pushed in between are still queued.
      bool finished = done.load();
      if (queue.Pop(r, storage)) {
        seen.insert(std::string(r.text));
      } else if (finished) {
        break;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (queue.Push(MakeRecord(kInfo, text))) accepted.fetch_add(1);
      }
    });
  }
  for (auto& p : producers) p.join();
  done.store(true);
  consumer.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(accepted.load()));
  // Every push is either accepted or counted as dropped.
  EXPECT_EQ(accepted.load() + static_cast<int>(queue.Dropped()), kThreads * kEach);
}

TEST(LogQueue, LongTextsAreCutToTheSlot) {
  LogQueue queue;
  std::string text(LogQueue::kTextBytes + 100, 'x');
  // A text longer than a slot is still accepted, cut to exactly kTextBytes.
  ASSERT_TRUE(queue.Push(MakeRecord(kInfo, text)));
  LogQueue::Storage storage;
  Record r;
  ASSERT_TRUE(queue.Pop(r, storage));
  EXPECT_EQ(r.text.size(), LogQueue::kTextBytes);
}

TEST(Console, QueuedModeTurnedOnBeforeInitFollowsItsThreshold) {
  auto run = testing::Run({testing::TestBinDir() + "/log_probe", "4", "late-init"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The INFO line, admitted by threshold 4, appears even though the queue was enabled before Init
  // set that threshold.
  EXPECT_THAT(run.err, HasSubstr("INFO  queued after init"));
}

TEST(Fatal, WritesTheRecordsQueuedBeforeItsOwnLine) {
  auto run = testing::Run({testing::TestBinDir() + "/log_probe", "4", "fatal"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  auto lines = Lines(run.err);
  // The "before init" line is dropped, so only the two queued lines and the FATAL line remain, in
  // that order.
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_THAT(lines[0], HasSubstr("INFO  queued first"));
  EXPECT_THAT(lines[1], HasSubstr("WARN  queued second"));
  EXPECT_THAT(lines[2], HasSubstr("FATAL the end after 2"));
}

TEST(Fatal, AFloodOfQueuedRecordsDoesNotHoldTheExit) {
  // The drain before the FATAL line is bounded in time; the program would
  // otherwise never end (Run gives up after 30 s and the exit code is -1).
  auto run = testing::Run({testing::TestBinDir() + "/log_probe", "4", "fatal-flood"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("FATAL flooded"));
}

TEST(Fatal, WritesTheLineAndExitsWithOne) {
  // The block runs in a child process. The last argument is matched against the child's standard
  // error, with the Error shown as its text.
  EXPECT_EXIT(
      {
        Init(4);
        Fatal("Failed to load {}: {}", "veldor.haldrin", Error("dynamic library not found"));
      },
      ::testing::ExitedWithCode(1),
      "FATAL Failed to load veldor.haldrin: dynamic library not found");
}

class Collecting : public CustomLogger {
 public:
  void Log(int severity, std::string_view text) override {
    lines.push_back(std::to_string(severity) + " " + std::string(text));
  }
  std::vector<std::string> lines;
};

TEST(CustomLog, OutsideCodeMayStillLogAfterMain) {
  // Freed memory is scribbled over (and not kept in per-thread caches), so a
  // registry destroyed at exit would lose the line instead of finding it by
  // chance in freed memory.
  setenv("MALLOC_PERTURB_", "165", 1);
  setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  auto run = testing::Run({testing::TestBinDir() + "/log_probe", "4", "custom-at-exit"});
  // The variables are removed so that later child processes of this test binary run with normal
  // allocation.
  unsetenv("MALLOC_PERTURB_");
  unsetenv("GLIBC_TUNABLES");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The second line comes from the atexit handler, after main has returned.
  EXPECT_EQ(run.err, "custom 3 in main\ncustom 3 at exit\n");
}

TEST(CustomLog, ForwardsToTheRegisteredObjectUntilClosed) {
  auto logger = std::make_shared<Collecting>();
  int64_t handle = RegisterCustomLogger(logger);
  PLOG_CustomLog(handle, 3, "from outside");
  // A handle that was never registered, and below a closed one, reach no logger.
  PLOG_CustomLog(handle + 1000, 3, "unknown handle");
  PLOG_CustomLog_Close(handle);
  PLOG_CustomLog(handle, 3, "after close");
  EXPECT_EQ(logger->lines, std::vector<std::string>{"3 from outside"});
}

}  // namespace
}  // namespace trel::log
