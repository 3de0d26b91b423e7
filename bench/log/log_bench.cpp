// The cost of a log call the threshold suppresses (one comparison, no
// formatting) against one that is admitted, formatted and queued.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/log.h"
#include "log/log_queue.h"
#include "log/plog.h"

namespace {

void SetUpLogging() {
  static bool done = [] {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);  // the console writer's output is not measured
    trel::log::Init(trel::log::kInfo);
    plog_async_enable();  // no drainer: the benchmark empties the ring itself
    return true;
  }();
  (void)done;
}

void BM_SuppressedLevel(benchmark::State& state) {
  SetUpLogging();
  int i = 0;
  for (auto _ : state) {
    trel::log::Level(trel::log::kVerb3, "cycle {} took {} us on worker {}", i, 12.5, "w1");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_SuppressedLevel);

void BM_AdmittedQueued(benchmark::State& state) {
  SetUpLogging();
  int i = 0;
  for (auto _ : state) {
    auto text = fmt::format("cycle {} took {} us on worker {}", i, 12.5, "w1");
    trel::log::WriteQueued(trel::log::kInfo, text);
    if ((++i & 511) == 0) {
      state.PauseTiming();
      trel::log::LogQueue::Storage storage;
      trel::log::Record record;
      while (trel::log::QueuedRing()->Pop(record, storage)) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AdmittedQueued);

}  // namespace

BENCHMARK_MAIN();
