// Signals between threads and a wait on several of them at once.
//
// Latch: closed once; every current and future waiter wakes at once.
// Rendezvous: a queue without buffer; Send waits until a receiver takes the
// value (or, with a cancel latch, until that latch closes).
// Select: waits for the first of several latches and rendezvous, takes from
// the first one ready (in the order given) and tells which one it was.
//
// Every signal wakes the Waiters subscribed to it on each change of state,
// under its own mutex; a Waiter's mutex is always taken after a signal's,
// never before, so a Select never deadlocks against a sender.
// Thread contract: any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace trel::sync {

// Woken by the signals it is subscribed to. Arm, look at the signals, then
// Wait: a change between the look and the wait is not lost.
class Waiter {
 public:
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  void Arm() {
    std::lock_guard lock(mu_);
    woken_ = false;
  }
  // False when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return woken_; });
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// What Latch and Rendezvous share: the mutex, the condition for their own
// blocking calls and the subscribed waiters.
class Signal {
 public:
  void Subscribe(Waiter* w) const {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void Unsubscribe(Waiter* w) const {
    std::lock_guard lock(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  }

 protected:
  // With mu_ held, after a change of state.
  void NotifyLocked() const {
    cv_.notify_all();
    for (Waiter* w : waiters_) w->Wake();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;

 private:
  mutable std::vector<Waiter*> waiters_;
};

class Latch : public Signal {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    NotifyLocked();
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
  bool closed_ = false;
};

template <typename T>
class Rendezvous : public Signal {
 public:
  // Waits until a receiver has taken the value.
  void Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !slot_.has_value(); });
    const uint64_t ticket = Place(std::move(value));
    ++handed_over_;
    cv_.wait(lock, [this, ticket] { return taken_ >= ticket; });
    --handed_over_;
  }

  // Senders whose value waits for a receiver (they are blocked in Send).
  int Waiting() const {
    std::lock_guard lock(mu_);
    return handed_over_;
  }

  // Waits until a receiver has taken the value or `cancel` is closed. True
  // when taken; false when cancelled, and then no receiver ever sees it.
  bool Send(T value, const Latch& cancel) {
    Waiter w;
    Subscribe(&w);
    cancel.Subscribe(&w);
    bool taken = false;
    std::optional<T> pending(std::move(value));
    std::optional<uint64_t> ticket;
    for (;;) {
      w.Arm();
      {
        std::lock_guard lock(mu_);
        if (pending.has_value() && !slot_.has_value()) {
          ticket = Place(std::move(pending).value());
          pending.reset();
          ++handed_over_;
        }
        if (ticket && taken_ >= *ticket) {
          --handed_over_;
          taken = true;
          break;
        }
      }
      if (cancel.IsClosed()) {
        std::lock_guard lock(mu_);
        taken = ticket && taken_ >= *ticket;
        if (ticket) --handed_over_;
        if (ticket && !taken) Withdraw();
        break;
      }
      w.Wait();
    }
    cancel.Unsubscribe(&w);
    Unsubscribe(&w);
    return taken;
  }

  // True while a sent value waits to be taken.
  bool Offered() const {
    std::lock_guard lock(mu_);
    return slot_.has_value();
  }

  // Takes a waiting value, if any, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }
  // Waits for a value up to the time; nullopt on time-out.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }
  T Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value(); });
    return std::move(TakeLocked().value());
  }

 private:
  uint64_t Place(T value) {
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    NotifyLocked();
    return ticket;
  }
  // The slot holds the newest ticket: other senders wait for an empty slot.
  void Withdraw() {
    slot_.reset();
    --sent_;
    NotifyLocked();
  }
  std::optional<T> TakeLocked() {
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    NotifyLocked();
    return value;
  }

  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  int handed_over_ = 0;
};

// One source of a Select: the signal to watch (none: never ready) and how
// to take from it.
struct Case {
  const Signal* signal = nullptr;
  std::function<bool()> try_take;
};

// Ready while the latch is closed; takes nothing.
inline Case Closed(const Latch* latch) {
  if (latch == nullptr) return {};
  return {latch, [latch] { return latch->IsClosed(); }};
}

// Ready when a value waits; takes it (into *out when given).
template <typename T>
Case Received(Rendezvous<T>* r, std::optional<T>* out = nullptr) {
  if (r == nullptr) return {};
  return {r, [r, out] {
            std::optional<T> v = r->TryReceive();
            if (!v) return false;
            if (out != nullptr) *out = std::move(v);
            return true;
          }};
}

// Waits until a case is ready and takes from the first ready one in the
// order given. Returns its index, or -1 when the deadline passed first.
inline int Select(std::initializer_list<Case> cases,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  Waiter w;
  for (const Case& c : cases) {
    if (c.signal != nullptr) c.signal->Subscribe(&w);
  }
  int chosen = -1;
  for (;;) {
    w.Arm();
    int i = 0;
    for (const Case& c : cases) {
      if (c.signal != nullptr && c.try_take()) {
        chosen = i;
        break;
      }
      ++i;
    }
    if (chosen >= 0) break;
    if (!deadline) {
      w.Wait();
    } else if (!w.WaitUntil(*deadline)) {
      break;
    }
  }
  for (const Case& c : cases) {
    if (c.signal != nullptr) c.signal->Unsubscribe(&w);
  }
  return chosen;
}

}  // namespace trel::sync
