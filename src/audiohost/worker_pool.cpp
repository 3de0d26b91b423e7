// Real-time: Submit, Wait and the worker loop run inside the cycle.
#include "audiohost/worker_pool.h"

#include <chrono>

#include "audiohost/invariant.h"

namespace trel::audiohost {
namespace {

// How long an idle worker polls for a new task before it sleeps: covers the
// gaps between the tasks of one cycle.
constexpr std::chrono::nanoseconds kWorkerSpin{20'000};
// How long the cycle's thread polls for the end of the cycle before it
// sleeps. Measured here, polling on the callback thread only slowed the cycle
// (it competes with the workers for the two cores), so it sleeps at once.
constexpr std::chrono::nanoseconds kCycleSpin{0};

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

size_t RoundUpPow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

WorkerPool::WorkerPool(int threads, const std::function<void()>& on_start) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  ring_.resize(64);
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, on_start] {
      if (on_start) on_start();
      WorkerMain();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_flag_.store(true, std::memory_order_release);
    work_.release(static_cast<ptrdiff_t>(threads_.size()) + sleepers_);
    sleepers_ = 0;
  }
  for (auto& t : threads_) t.join();
}

void WorkerPool::Reserve(size_t tasks) {
  std::lock_guard lock(mu_);
  size_t room = RoundUpPow2(tasks < 64 ? 64 : tasks);
  if (room <= ring_.size()) return;
  std::vector<Task> grown(room);
  for (size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
  ring_ = std::move(grown);
  head_ = 0;
}

void WorkerPool::Submit(const Task* tasks, size_t count) noexcept {
  if (count == 0) return;
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    size_t mask = ring_.size() - 1;
    for (; queued < count && count_ < ring_.size(); ++queued) {
      ring_[(head_ + count_) & mask] = tasks[queued];
      ++count_;
    }
    queued_.store(count_, std::memory_order_release);
    outstanding_.store(static_cast<int64_t>(count_) + running_, std::memory_order_release);
    int wake = static_cast<int>(queued < static_cast<size_t>(sleepers_) ? queued : sleepers_);
    if (wake > 0) {
      sleepers_ -= wake;
      work_.release(wake);
    }
  }
  if (queued == count) return;
  // Reserve sized the ring for every task of a cycle, so this is a bug. A
  // task that did not fit runs here, on the caller's thread, instead of
  // being lost; the caller (the cycle, or a running task) is still inside
  // the cycle, so Wait still covers it.
  Invariant(false, "worker pool ring full");
  for (size_t i = queued; i < count; ++i) tasks[i].run(tasks[i].context, tasks[i].argument);
}

bool WorkerPool::SpinForWork() noexcept {
  auto until = std::chrono::steady_clock::now() + kWorkerSpin;
  for (int i = 0;; ++i) {
    if (queued_.load(std::memory_order_acquire) > 0) return true;
    if (stop_flag_.load(std::memory_order_acquire)) return true;
    CpuRelax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void WorkerPool::FinishTaskLocked() noexcept {
  --running_;
  outstanding_.store(static_cast<int64_t>(count_) + running_, std::memory_order_release);
  if (waiting_ && count_ == 0 && running_ == 0) {
    waiting_ = false;
    done_.release();
  }
}

void WorkerPool::WorkerMain() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (count_ == 0) {
      if (stopping_) return;
      lock.unlock();
      bool work = SpinForWork();
      lock.lock();
      if (stopping_) return;
      if (count_ > 0) break;
      if (work) continue;
      ++sleepers_;
      lock.unlock();
      work_.acquire();
      lock.lock();
    }
    Task task = ring_[head_];
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    ++running_;
    queued_.store(count_, std::memory_order_release);
    lock.unlock();
    task.run(task.context, task.argument);
    lock.lock();
    FinishTaskLocked();
  }
}

void WorkerPool::Wait() noexcept {
  {
    std::lock_guard lock(mu_);
    if (count_ == 0 && running_ == 0) return;
    waiting_ = true;
  }
  if (kCycleSpin.count() > 0) {
    auto until = std::chrono::steady_clock::now() + kCycleSpin;
    for (int i = 0;; ++i) {
      if (outstanding_.load(std::memory_order_acquire) == 0) break;
      CpuRelax();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (waiting_ && count_ == 0 && running_ == 0) {
      waiting_ = false;
      return;
    }
  }
  // Either the last task has already signalled (waiting_ cleared) or it will.
  done_.acquire();
}

}  // namespace trel::audiohost
