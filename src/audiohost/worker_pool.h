// The worker pool of the real-time cycle: N threads running small tasks from
// one FIFO queue.
//
// Thread contract: the constructor, Reserve and the destructor run on a
// control thread while no cycle runs. Submit may be called from the cycle's
// thread and from tasks (real-time: noexcept, no allocation; the pool's
// mutex guards the queue and is held only for a few instructions). Wait is
// called by the cycle's thread only.
//
// Waking a sleeping thread costs tens of microseconds here, so a submit wakes
// only as many sleepers as it adds tasks, a worker that finishes a task takes
// the next one without sleeping, and idle workers and the waiting cycle spin
// briefly before they sleep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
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
  // threads 0 means the hardware thread count (1 if unknown). on_start runs
  // first on every worker thread.
  WorkerPool(int threads, const std::function<void()>& on_start);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Threads() const { return static_cast<int>(threads_.size()); }
  // Control: room for this many queued tasks at once.
  void Reserve(size_t tasks);
  // Control: how many tasks the ring holds at once.
  size_t Capacity() const { return ring_.size(); }

  // Real-time: queue at the back; wakes one sleeper per task. More tasks
  // than the reserved room is a broken invariant (invariant.h): those that
  // do not fit run at once on the calling thread.
  void Submit(const Task* tasks, size_t count) noexcept;
  void Submit(const Task& task) noexcept { Submit(&task, 1); }
  // Real-time: returns when the queue is empty and no task runs.
  void Wait() noexcept;

 private:
  void WorkerMain();
  bool SpinForWork() noexcept;
  void FinishTaskLocked() noexcept;

  std::mutex mu_;
  std::vector<Task> ring_;  // fixed room, power of two
  size_t head_ = 0;
  size_t count_ = 0;      // queued tasks
  int running_ = 0;       // tasks being run
  int sleepers_ = 0;      // workers blocked on work_
  bool waiting_ = false;  // the cycle sleeps on done_
  bool stopping_ = false;
  std::atomic<size_t> queued_{0};        // mirror of count_ for spinning workers
  std::atomic<int64_t> outstanding_{0};  // queued + running, for the spinning cycle
  std::atomic<bool> stop_flag_{false};
  std::counting_semaphore<> work_{0};
  std::binary_semaphore done_{0};
  std::vector<std::thread> threads_;
};

}  // namespace trel::audiohost
