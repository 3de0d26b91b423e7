// Hands values to a receiver through a rendezvous without making the giver
// wait: a worker thread of its own does the waiting. The window gives the
// device loop its theme changes and restart requests this way, so a click
// in the page never freezes the window while the loop is busy elsewhere (a
// device that fails to start, a reload in progress).
//
// Only the newest value not yet offered is kept: an older theme or a second
// restart request waiting behind the first says nothing the newest does not.
// Close withdraws a value still waiting for its receiver and ends the
// worker, so closing never hangs on a receiver that has gone.
//
// Thread contract: Offer and the counters from any thread; Close from the
// owner (also run by the destructor).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/sync/signals.h"

namespace trel::sync {

template <typename T>
class HandOver {
 public:
  explicit HandOver(Rendezvous<T>& target) : target_(target) {}
  ~HandOver() { Close(); }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Returns at once. Ignored after Close.
  void Offer(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = std::move(value);
    ++offered_;
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    cv_.notify_all();
  }

  // Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_ && !worker_.joinable()) return;
      closed_ = true;
      pending_.reset();
    }
    cancel_.Close();
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Values given to Offer, and values the receiver took.
  uint64_t Offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }
  uint64_t Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  void Work() {
    for (;;) {
      T value;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || pending_.has_value(); });
        if (closed_) return;
        value = std::move(*pending_);
        pending_.reset();
      }
      if (!target_.Send(std::move(value), cancel_)) return;
      std::lock_guard lock(mu_);
      ++delivered_;
    }
  }

  Rendezvous<T>& target_;
  Latch cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> pending_;
  bool closed_ = false;
  uint64_t offered_ = 0;
  uint64_t delivered_ = 0;
  std::thread worker_;
};

}  // namespace trel::sync
