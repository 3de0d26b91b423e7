#include "log/logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "log/console_writer.h"
#include "log/log.h"
#include "log/plog.h"

namespace trel::log {

void Logger::Write(const Record& record) {
  for (auto& writer : writers_) writer->Write(record);
}

Record MakeRecord(int severity, std::string_view text) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  static thread_local uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  Record r;
  r.seconds = now.tv_sec;
  r.microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
  r.severity = severity;
  r.thread_id = tid;
  r.text = text;
  return r;
}

namespace {

// Pushes records into the ring; the producer side of queued mode.
class QueueWriter : public Writer {
 public:
  explicit QueueWriter(LogQueue* queue) : queue_(queue) {}
  void Write(const Record& record) override { queue_->Push(record); }

 private:
  LogQueue* queue_;
};

// How long Fatal spends on the queued records before it writes its line.
constexpr std::chrono::seconds kFatalFlushBound{2};

struct State {
  std::mutex setup;
  std::atomic<Logger*> main{nullptr};
  std::atomic<Logger*> queued{nullptr};
  std::atomic<LogQueue*> ring{nullptr};
  // Held by whoever drains, so that a Flush returns only once a record taken
  // by the drainer has been written too.
  std::mutex drain;
  std::jthread drainer;  // declared last: stopped and joined first at exit
};

State& GetState() {
  static State state;
  return state;
}

// Replays queued records into the main logger until the ring is empty, or
// until `deadline` has passed (false). The caller holds the drain lock.
bool DrainLocked(State& s, std::chrono::steady_clock::time_point deadline) {
  LogQueue* ring = s.ring.load(std::memory_order_acquire);
  Logger* main = s.main.load(std::memory_order_acquire);
  if (ring == nullptr) return true;
  LogQueue::Storage storage;
  Record record;
  while (ring->Pop(record, storage)) {
    if (main != nullptr && main->Admits(record.severity)) main->Write(record);
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

}  // namespace

Logger* MainLogger() { return GetState().main.load(std::memory_order_acquire); }

LogQueue* QueuedRing() { return GetState().ring.load(std::memory_order_acquire); }

std::string_view SeverityName(int severity) {
  static constexpr std::string_view kNames[] = {"NONE",  "FATAL", "ERROR", "WARN",  "INFO", "VERB",
                                                "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};
  if (severity < 0 || severity > kDebug) return "NONE";
  return kNames[severity];
}

void Init(int threshold) { plog_init_console(threshold); }
int Threshold() { return plog_getseverity(); }
void Write(int severity, std::string_view text) {
  Logger* main = GetState().main.load(std::memory_order_acquire);
  if (main == nullptr || !main->Admits(severity)) return;
  main->Write(MakeRecord(severity, text));
}

bool WriteQueued(int severity, std::string_view text) noexcept {
  State& s = GetState();
  Logger* queued = s.queued.load(std::memory_order_acquire);
  LogQueue* ring = s.ring.load(std::memory_order_acquire);
  if (queued == nullptr || ring == nullptr || !queued->Admits(severity)) return false;
  return ring->Push(MakeRecord(severity, text));
}

void EnableAsync() {
  plog_async_enable();
  State& s = GetState();
  std::lock_guard lock(s.setup);
  if (s.drainer.joinable()) return;
  s.drainer = std::jthread([](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      plog_async_drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    plog_async_drain();
  });
}

bool Flush(std::chrono::milliseconds bound) {
  State& s = GetState();
  if (s.ring.load(std::memory_order_acquire) == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polled rather than a timed mutex, whose clock-based lock the thread
  // sanitizer does not see; the drainer holds the lock only while it writes.
  std::unique_lock lock(s.drain, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  return DrainLocked(s, deadline);
}

void ExitFatal(std::string_view text) {
  // The records queued just before are part of the story that ends here.
  Flush(kFatalFlushBound);
  Write(kFatal, text);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace trel::log

extern "C" void plog_init_console(int threshold) {
  auto& s = trel::log::GetState();
  std::lock_guard lock(s.setup);
  // Queued mode may have been turned on before Init (by the audio host);
  // its logger follows the threshold the program chose.
  if (auto* queued = s.queued.load(std::memory_order_acquire)) queued->SetThreshold(threshold);
  if (auto* main = s.main.load(std::memory_order_acquire)) {
    main->SetThreshold(threshold);
    return;
  }
  // The loggers live until the process ends: records may arrive from any
  // thread up to the very last moment.
  auto* main = new trel::log::Logger(threshold);
  main->AddWriter(std::shared_ptr<trel::log::Writer>(
      new trel::log::ConsoleWriter(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1)));
  s.main.store(main, std::memory_order_release);
}

extern "C" int plog_getseverity(void) {
  auto* main = trel::log::GetState().main.load(std::memory_order_acquire);
  return main == nullptr ? 0 : main->GetThreshold();
}

extern "C" void plog_any(int severity, const char* text) {
  trel::log::Write(severity, text == nullptr ? std::string_view("(null)") : std::string_view(text));
}

extern "C" void plog_async_enable(void) {
  auto& s = trel::log::GetState();
  std::lock_guard lock(s.setup);
  if (s.queued.load(std::memory_order_acquire) != nullptr) return;
  auto* ring = new trel::log::LogQueue();
  auto* queued = new trel::log::Logger(plog_getseverity());
  queued->AddWriter(std::make_shared<trel::log::QueueWriter>(ring));
  s.ring.store(ring, std::memory_order_release);
  s.queued.store(queued, std::memory_order_release);
}

extern "C" void plog_async_drain(void) {
  auto& s = trel::log::GetState();
  if (s.ring.load(std::memory_order_acquire) == nullptr) return;
  std::lock_guard lock(s.drain);
  trel::log::DrainLocked(s, std::chrono::steady_clock::time_point::max());
}
