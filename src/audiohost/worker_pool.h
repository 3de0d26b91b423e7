// The worker pool of the real-time cycle: the thread that waits for the
// cycle (the driver's callback thread) and N - 1 worker threads, all taking
// small tasks from one lock-free FIFO ring.
//
// Thread contract: the constructor, Reserve and the destructor run on a
// control thread while no cycle runs. Submit, WakeHelpers, ExpectCycleAt and
// Wait are real-time (noexcept, no allocation, no lock): Submit may be
// called from the cycle's thread and from running tasks; the others from the
// cycle's thread only.
//
// Waking a sleeping thread costs tens of microseconds here, more than many
// whole cycles, so the thread in Wait runs queued tasks itself and a submit
// wakes a sleeper only when asked to and only for tasks that no running or
// spinning thread is about to take. A worker that runs out of tasks spins
// briefly before it sleeps, which covers the gaps between the tasks of one
// cycle. When the cycle says when the next one is due, sleeping workers get
// up on their own just before it and spin until it starts: a timed wake is
// as slow as any other, but it then happens before the cycle, not in it.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace trel::audiohost {

struct Task {
  void (*run)(void* context, int32_t argument) noexcept;
  void* context;
  int32_t argument;
};

class WorkerPool {
 public:
  // threads counts the thread that calls Wait: threads - 1 workers are
  // started (0 means the hardware thread count, 1 if unknown). on_start runs
  // first on every worker thread.
  WorkerPool(int threads, const std::function<void()>& on_start);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool's size, the waiting thread included.
  int Threads() const { return static_cast<int>(workers_.size()) + 1; }
  int Workers() const { return static_cast<int>(workers_.size()); }
  // Control: room for this many queued tasks at once (the workers are
  // stopped and started again when the ring grows).
  void Reserve(size_t tasks);
  // Control: how many tasks the ring holds at once.
  size_t Capacity() const { return capacity_; }

  enum class Wake : uint8_t {
    kNone,     // cheap tasks: whoever is running or spinning takes them
    kSurplus,  // wake sleepers for the queued tasks beyond one per idle thread
  };
  // Real-time: queue at the back. More tasks than the reserved room is a
  // broken invariant (invariant.h): those that do not fit run at once on the
  // calling thread.
  void Submit(const Task* tasks, size_t count, Wake wake) noexcept;
  void Submit(const Task& task, Wake wake) noexcept { Submit(&task, 1, wake); }
  // Real-time: wakes up to `helpers` sleeping workers ahead of the work they
  // will find when they are up.
  void WakeHelpers(int helpers) noexcept;
  // Real-time: the next cycle that will share its work is due at `due_ns`
  // (clock.h); 0 when none is expected (the next cycle runs on the
  // callback thread alone, or the driver stops).
  void ExpectCycleAt(int64_t due_ns) noexcept {
    next_cycle_ns_.store(due_ns, std::memory_order_relaxed);
  }
  // Real-time: runs queued tasks on the calling thread and returns when no
  // task is queued or running.
  void Wait() noexcept;

  // Tasks run by the waiting thread and by the workers since the start.
  uint64_t TasksRunByWaiter() const noexcept {
    return run_by_waiter_.load(std::memory_order_relaxed);
  }
  uint64_t TasksRunByWorkers() const noexcept {
    return run_by_workers_.load(std::memory_order_relaxed);
  }
  // Sleeping workers woken by a post since the start.
  uint64_t WakesPosted() const noexcept { return wakes_posted_.load(std::memory_order_relaxed); }
  // Times a worker got up on its own for a due cycle since the start.
  uint64_t EarlyWakes() const noexcept { return early_wakes_.load(std::memory_order_relaxed); }
  // Workers asleep or about to sleep.
  int Sleepers() const noexcept { return sleepers_.load(std::memory_order_seq_cst); }

 private:
  // One slot of the ring: `sequence` tells whether it is free for the
  // position that would write it or holds the task for the one that reads.
  struct alignas(64) Slot {
    std::atomic<size_t> sequence{0};
    Task task{};
  };

  static std::unique_ptr<Slot[]> MakeRing(size_t room);
  bool TryPush(const Task& task) noexcept;
  bool TryPop(Task* task) noexcept;
  bool HasQueued() const noexcept;
  bool RunOne(std::atomic<uint64_t>& counter) noexcept;
  void WakeSleepers(int count) noexcept;
  bool SpinForWork(int64_t until_ns) noexcept;
  bool CountOutSleeper() noexcept;
  void Sleep(int64_t* lead_ns) noexcept;
  void WorkerMain();
  void StartWorkers(int count);
  void StopWorkers();

  std::function<void()> on_start_;
  std::unique_ptr<Slot[]> ring_;
  size_t capacity_ = 0;  // power of two
  alignas(64) std::atomic<size_t> push_position_{0};
  alignas(64) std::atomic<size_t> pop_position_{0};
  alignas(64) std::atomic<int64_t> outstanding_{0};  // queued + running
  std::atomic<int> idle_{0};                         // threads spinning for work
  std::atomic<int> sleepers_{0};                     // workers about to sleep or asleep
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> next_cycle_ns_{0};
  std::atomic<uint64_t> run_by_waiter_{0};
  std::atomic<uint64_t> run_by_workers_{0};
  std::atomic<uint64_t> wakes_posted_{0};
  std::atomic<uint64_t> early_wakes_{0};
  sem_t work_{};  // one post per sleeper counted out by a waker
  std::vector<std::thread> workers_;
};

}  // namespace trel::audiohost
