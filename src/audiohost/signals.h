// Signals between the driver's side and the application's main loop.
//
// Latch: closed once; every current and future waiter wakes at once.
// Rendezvous: a queue without buffer; Send waits until a receiver takes the
// value.
// Thread contract: any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace trel::audiohost {

class Latch {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }
  // True when closed within the time.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

template <typename T>
class Rendezvous {
 public:
  // Waits until a receiver has taken the value.
  void Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !slot_.has_value(); });
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    ++handed_over_;
    cv_.wait(lock, [this, ticket] { return taken_ >= ticket; });
    --handed_over_;
  }
  // Senders whose value waits for a receiver (they are blocked in Send).
  int Waiting() const {
    std::lock_guard lock(mu_);
    return handed_over_;
  }
  // Waits for a value up to the time; nullopt on time-out.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return slot_.has_value(); })) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }
  T Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value(); });
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  int handed_over_ = 0;
};

}  // namespace trel::audiohost
