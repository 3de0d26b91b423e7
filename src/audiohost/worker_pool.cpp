// Real-time: Submit, WakeHelpers, Wait and the worker loop run inside the
// cycle; the ring is a bounded multi-producer multi-consumer queue whose
// slots carry a sequence number, so neither side ever takes a lock.
#include "audiohost/worker_pool.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "audiohost/clock.h"
#include "audiohost/invariant.h"

namespace trel::audiohost {
namespace {

// How long an idle worker polls for a new task before it sleeps: covers the
// gaps between the tasks of one cycle, not the time between cycles.
constexpr int64_t kWorkerSpinNs = 30'000;
// A timed wake arrives about 100 us after its time on an idle processor here
// (more on a loaded one). Each worker gets up this much before a cycle is
// due at first, then by what its own wakes measured plus a margin.
constexpr int64_t kInitialLeadNs = 150'000;
constexpr int64_t kLeadMarginNs = 40'000;
constexpr int64_t kMaxLeadNs = 500'000;
// How long after its due time a worker that got up for a cycle waits for it
// before it sleeps again (the callback's own wake varies by about this).
constexpr int64_t kLateCycleNs = 200'000;
constexpr size_t kInitialRoom = 64;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// True when the semaphore was posted before `until_ns` (monotonic clock).
bool WaitUntil(sem_t* semaphore, int64_t until_ns) noexcept {
  const timespec until{static_cast<time_t>(until_ns / 1'000'000'000),
                       static_cast<long>(until_ns % 1'000'000'000)};
  for (;;) {
    if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &until) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void WaitForPost(sem_t* semaphore) noexcept {
  while (sem_wait(semaphore) != 0) {
  }
}

size_t RoundUpPow2(size_t n) {
  size_t power = 1;
  while (power < n) power <<= 1;
  return power;
}

}  // namespace

WorkerPool::WorkerPool(int threads, const std::function<void()>& on_start) : on_start_(on_start) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  sem_init(&work_, 0, 0);
  ring_ = MakeRing(kInitialRoom);
  capacity_ = kInitialRoom;
  StartWorkers(threads - 1);
}

WorkerPool::~WorkerPool() {
  StopWorkers();
  sem_destroy(&work_);
}

std::unique_ptr<WorkerPool::Slot[]> WorkerPool::MakeRing(size_t room) {
  auto ring = std::make_unique<Slot[]>(room);
  for (size_t i = 0; i < room; ++i) ring[i].sequence.store(i, std::memory_order_relaxed);
  return ring;
}

void WorkerPool::StartWorkers(int count) {
  stopping_.store(false, std::memory_order_seq_cst);
  workers_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      if (on_start_) on_start_();
      WorkerMain();
    });
  }
}

void WorkerPool::StopWorkers() {
  stopping_.store(true, std::memory_order_seq_cst);
  WakeSleepers(static_cast<int>(workers_.size()));
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

void WorkerPool::Reserve(size_t tasks) {
  const size_t room = RoundUpPow2(tasks < kInitialRoom ? kInitialRoom : tasks);
  if (room <= capacity_) return;
  // Idle workers may still be polling the ring: they are stopped while it
  // is replaced.
  const int workers = Workers();
  StopWorkers();
  ring_ = MakeRing(room);
  capacity_ = room;
  push_position_.store(0, std::memory_order_relaxed);
  pop_position_.store(0, std::memory_order_relaxed);
  StartWorkers(workers);
}

bool WorkerPool::TryPush(const Task& task) noexcept {
  const size_t mask = capacity_ - 1;
  size_t position = push_position_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = ring_[position & mask];
    const size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position);
    if (lag == 0) {
      if (push_position_.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst)) {
        slot.task = task;
        slot.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (lag < 0) {
      return false;  // full: the slot still holds an unread task
    } else {
      position = push_position_.load(std::memory_order_relaxed);
    }
  }
}

bool WorkerPool::TryPop(Task* task) noexcept {
  const size_t mask = capacity_ - 1;
  size_t position = pop_position_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = ring_[position & mask];
    const size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position + 1);
    if (lag == 0) {
      if (pop_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        *task = slot.task;
        slot.sequence.store(position + capacity_, std::memory_order_release);
        return true;
      }
    } else if (lag < 0) {
      return false;  // empty, or the task is still being written
    } else {
      position = pop_position_.load(std::memory_order_relaxed);
    }
  }
}

bool WorkerPool::HasQueued() const noexcept {
  return push_position_.load(std::memory_order_seq_cst) !=
         pop_position_.load(std::memory_order_seq_cst);
}

bool WorkerPool::RunOne(std::atomic<uint64_t>& counter) noexcept {
  Task task;
  if (!TryPop(&task)) return false;
  task.run(task.context, task.argument);
  counter.fetch_add(1, std::memory_order_relaxed);
  outstanding_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void WorkerPool::WakeSleepers(int count) noexcept {
  // Counting the sleeper out before releasing it keeps two wakers from
  // spending two wakes on one thread.
  for (; count > 0 && CountOutSleeper(); --count) {
    sem_post(&work_);
    wakes_posted_.fetch_add(1, std::memory_order_relaxed);
  }
}

void WorkerPool::Submit(const Task* tasks, size_t count, Wake wake) noexcept {
  if (count == 0) return;
  outstanding_.fetch_add(static_cast<int64_t>(count), std::memory_order_acq_rel);
  size_t queued = 0;
  while (queued < count && TryPush(tasks[queued])) ++queued;
  if (wake == Wake::kSurplus) {
    // The submitting thread takes one queued task itself next; idle threads
    // take one each. Only the rest is worth a wake.
    const auto waiting = static_cast<int64_t>(push_position_.load(std::memory_order_seq_cst) -
                                              pop_position_.load(std::memory_order_seq_cst));
    const int64_t surplus = waiting - 1 - idle_.load(std::memory_order_seq_cst);
    if (surplus > 0) WakeSleepers(static_cast<int>(surplus));
  }
  if (queued == count) return;
  // Reserve sized the ring for every task of a cycle, so this is a bug. A
  // task that did not fit runs here, on the caller's thread, instead of
  // being lost; it still counts as outstanding, so Wait covers it.
  Invariant(false, "worker pool ring full");
  for (size_t i = queued; i < count; ++i) {
    tasks[i].run(tasks[i].context, tasks[i].argument);
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void WorkerPool::WakeHelpers(int helpers) noexcept {
  WakeSleepers(helpers < Workers() ? helpers : Workers());
}

bool WorkerPool::SpinForWork(int64_t until_ns) noexcept {
  idle_.fetch_add(1, std::memory_order_seq_cst);
  bool found = false;
  for (int i = 0;; ++i) {
    if (HasQueued() || stopping_.load(std::memory_order_acquire)) {
      found = true;
      break;
    }
    CpuRelax();
    if ((i & 63) == 63 && MonotonicNs() >= until_ns) break;
  }
  idle_.fetch_sub(1, std::memory_order_seq_cst);
  return found;
}

// Takes one sleeper off the count: a waker for the one it posts for, a
// worker for itself. False when none is left (for a worker: a waker has
// already counted it out, and so posts, or is about to post, for it).
bool WorkerPool::CountOutSleeper() noexcept {
  int sleepers = sleepers_.load(std::memory_order_seq_cst);
  while (sleepers > 0) {
    if (sleepers_.compare_exchange_weak(sleepers, sleepers - 1, std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

// Sleeps until a waker posts; when a shared cycle is due, gets up `lead_ns`
// before it on its own and spins until it starts. `lead_ns` follows how
// late this worker's timed wakes come.
void WorkerPool::Sleep(int64_t* lead_ns) noexcept {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // A task queued (or a stop asked) between the spin and the count above
  // may have found no sleeper to wake: look once more before sleeping.
  if (HasQueued() || stopping_.load(std::memory_order_seq_cst)) {
    if (CountOutSleeper()) return;
  }
  const int64_t due = next_cycle_ns_.load(std::memory_order_relaxed);
  const int64_t now = MonotonicNs();
  if (due != 0 && now < due + kLateCycleNs) {
    const int64_t wake_at = due - *lead_ns;
    if (now < wake_at) {
      if (WaitUntil(&work_, wake_at)) return;  // posted: there is work
      // The lead follows the latest of recent wakes: up at once after a
      // late one, down slowly after early ones.
      const int64_t wanted = MonotonicNs() - wake_at + kLeadMarginNs;
      *lead_ns = std::clamp(wanted > *lead_ns ? wanted : *lead_ns - (*lead_ns - wanted) / 16,
                            int64_t{0}, kMaxLeadNs);
    }
    if (CountOutSleeper()) {
      early_wakes_.fetch_add(1, std::memory_order_relaxed);
      SpinForWork(due + kLateCycleNs);
      return;
    }
  }
  // Counted out by a waker in the meantime, the post is there or coming.
  WaitForPost(&work_);
}

void WorkerPool::WorkerMain() {
  int64_t lead_ns = kInitialLeadNs;
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) return;
    if (RunOne(run_by_workers_)) continue;
    if (SpinForWork(MonotonicNs() + kWorkerSpinNs)) continue;
    Sleep(&lead_ns);
  }
}

void WorkerPool::Wait() noexcept {
  for (;;) {
    if (RunOne(run_by_waiter_)) continue;
    if (outstanding_.load(std::memory_order_acquire) == 0) return;
    // A worker runs the last tasks; one of them may still queue more.
    idle_.fetch_add(1, std::memory_order_seq_cst);
    while (!HasQueued() && outstanding_.load(std::memory_order_acquire) != 0) CpuRelax();
    idle_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace trel::audiohost
