// The host logger slot behind go_log.
#include "process/procloader/host_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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

TEST(HostLogger, SwappingWhileLibraryThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        go_log(5, "busy");
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 0; i < 50; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    SetHostLogger(recorders.back());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  SetHostLogger(nullptr);
  stop = true;
  for (auto& w : writers) w.join();
  size_t total = 0;
  for (auto& r : recorders) total += r->Lines().size();
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace trel::procloader
