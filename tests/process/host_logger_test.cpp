// The host logger slot behind go_log.
#include "process/procloader/host_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace trel::procloader {
namespace {

class Recorder : public Logger {
 public:
  void Log(int severity, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(severity, std::string(text));
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

TEST(HostLogger, LinesBeforeAnyLoggerAreDropped) {
  SetHostLogger(nullptr);
  go_log(4, "nobody listens");  // must not crash
  auto recorder = std::make_shared<Recorder>();
  SetHostLogger(recorder);
  go_log(3, "späte Zeile");
  EXPECT_EQ(recorder->Lines(), (std::vector<std::pair<int, std::string>>{{3, "späte Zeile"}}));
  SetHostLogger(nullptr);
}

TEST(HostLogger, TheLibraryLogsThroughTheRegisteredLogger) {
  testing::FakeEngine engine;
  auto recorder = std::make_shared<Recorder>();
  engine.process->RegisterLogger(recorder);
  engine.process->SetLogSeverity(6);
  EXPECT_EQ(engine.process->GetLogSeverity(), 6);
  auto lines = recorder->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{4, "fixture: log severity 6"}));
  SetHostLogger(nullptr);
}

// Records the numbered lines "w <writer> <n>" and which writers it has
// heard from.
class Tally : public Logger {
 public:
  void Log(int severity, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(severity, std::string(text));
    int t = -1;
    if (std::sscanf(lines_.back().second.c_str(), "w %d", &t) == 1 && t >= 0 && t < 31) {
      heard_ |= 1u << t;
    }
  }
  int WritersHeard() {
    std::lock_guard lock(mutex_);
    return std::popcount(heard_);
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
  unsigned heard_ = 0;
};

TEST(HostLogger, SwappingWhileLibraryThreadsLog) {
  // Writers log numbered lines while the logger is replaced 50 times; each
  // logger is kept until it has heard from every writer.
  constexpr int kWriters = 3;
  constexpr int kLoggers = 50;
  struct Writers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    void Join() {
      stop = true;
      for (auto& w : threads)
        if (w.joinable()) w.join();
    }
    ~Writers() { Join(); }  // also when an assertion leaves early
  } writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.threads.emplace_back([&writers, t] {
      for (long n = 0; !writers.stop.load(); ++n) {
        go_log(5, ("w " + std::to_string(t) + " " + std::to_string(n)).c_str());
        std::this_thread::yield();  // let the replacing thread take the slot now and then
      }
    });
  }
  std::vector<std::shared_ptr<Tally>> loggers;
  std::vector<size_t> count_when_replaced;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kLoggers; ++i) {
    loggers.push_back(std::make_shared<Tally>());
    SetHostLogger(loggers.back());
    // Once the swap has returned, no line can reach the replaced logger.
    if (i > 0) count_when_replaced.push_back(loggers[static_cast<size_t>(i) - 1]->Count());
    while (loggers.back()->WritersHeard() < kWriters &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(loggers.back()->WritersHeard(), kWriters) << "logger " << i;
  }
  SetHostLogger(nullptr);
  count_when_replaced.push_back(loggers.back()->Count());
  writers.Join();

  // Every line arrives whole, exactly once, at the logger in place when it
  // was written: taken in the order the loggers were set, each writer's
  // numbers follow on without a gap, and a replaced logger gets nothing
  // more.
  std::vector<long> last(kWriters, -1);
  for (size_t i = 0; i < loggers.size(); ++i) {
    auto lines = loggers[i]->Lines();
    EXPECT_EQ(lines.size(), count_when_replaced[i]) << "logger " << i << " got lines after";
    for (const auto& [severity, text] : lines) {
      EXPECT_EQ(severity, 5);
      int t = -1;
      long n = -1;
      char tail = 0;
      ASSERT_EQ(std::sscanf(text.c_str(), "w %d %ld%c", &t, &n, &tail), 2) << text;
      ASSERT_TRUE(t >= 0 && t < kWriters) << text;
      long& previous = last[static_cast<size_t>(t)];
      if (previous >= 0) {
        EXPECT_EQ(n, previous + 1) << text;
      }
      previous = n;
    }
  }
}

}  // namespace
}  // namespace trel::procloader
