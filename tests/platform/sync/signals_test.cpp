// Latch, rendezvous and the wait on several of them, with real threads.
#include "platform/sync/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace trel::sync {
namespace {

using namespace std::chrono_literals;

TEST(Select, TakesTheFirstReadyInOrder) {
  Rendezvous<std::string> a, b;
  Latch closed;
  closed.Close();
  std::thread sender([&] { b.Send("b"); });
  // b waits (its sender blocks); the closed latch is ready too but comes
  // later in the list.
  while (true) {
    std::optional<std::string> got;
    int i = Select({Received(&a), Received(&b, &got), Closed(&closed)});
    if (i == 1) {
      EXPECT_EQ(got, "b");
      break;
    }
    EXPECT_EQ(i, 2);  // b not yet sent
  }
  sender.join();
  EXPECT_EQ(Select({Received(&a), Case{}}, std::chrono::steady_clock::now() + 1ms), -1);
}

TEST(Select, WakesForAValueSentLater) {
  Rendezvous<int> r;
  std::optional<int> got;
  std::thread sender([&] { r.Send(7); });
  EXPECT_EQ(Select({Case{}, Received(&r, &got)}), 1);
  EXPECT_EQ(got, 7);
  sender.join();
}

TEST(Rendezvous, SendWaitsForTheReceiver) {
  Rendezvous<int> r;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    r.Send(1);
    sent = true;
  });
  EXPECT_EQ(r.Receive(), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(r.TryReceive());
}

TEST(Rendezvous, CancelledSendIsWithdrawn) {
  Rendezvous<int> r;
  Latch cancel;
  std::atomic<int> result{-1};
  std::thread sender([&] { result = r.Send(5, cancel) ? 1 : 0; });
  // Wait until the value is offered, then cancel instead of taking it.
  Waiter w;
  r.Subscribe(&w);
  for (;;) {
    w.Arm();
    if (r.Offered()) break;
    w.Wait();
  }
  r.Unsubscribe(&w);
  cancel.Close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(r.Offered());
  EXPECT_FALSE(r.TryReceive());     // nobody ever sees the withdrawn value
  EXPECT_FALSE(r.Send(6, cancel));  // cancelled before it starts
  EXPECT_FALSE(r.TryReceive());
}

TEST(Rendezvous, SendWithCancelDeliversWhenTaken) {
  Rendezvous<int> r;
  Latch cancel;
  std::atomic<int> result{-1};
  std::thread sender([&] { result = r.Send(9, cancel) ? 1 : 0; });
  EXPECT_EQ(r.Receive(), 9);
  sender.join();
  EXPECT_EQ(result.load(), 1);
}

// Many senders and one selecting receiver: every value arrives once.
TEST(Select, ManySendersOneReceiver) {
  Rendezvous<int> a, b;
  Latch stop;
  constexpr int kEach = 2000;
  std::thread s1([&] {
    for (int i = 0; i < kEach; ++i) a.Send(i);
  });
  std::thread s2([&] {
    for (int i = 0; i < kEach; ++i) b.Send(i);
  });
  std::thread s3([&] {
    for (int i = 0; i < kEach / 2; ++i) {
      Latch never;
      (void)b.Send(-1, never);
    }
  });
  long sum_a = 0, sum_b = 0;
  int got_a = 0, got_b = 0;
  while (got_a < kEach || got_b < kEach + kEach / 2) {
    std::optional<int> va, vb;
    int i = Select({Received(&a, &va), Received(&b, &vb), Closed(&stop)});
    if (i == 0) {
      sum_a += va.value();
      ++got_a;
    } else if (i == 1) {
      sum_b += std::max(vb.value(), 0);
      ++got_b;
    }
  }
  s1.join();
  s2.join();
  s3.join();
  EXPECT_EQ(sum_a, static_cast<long>(kEach) * (kEach - 1) / 2);
  EXPECT_EQ(sum_b, static_cast<long>(kEach) * (kEach - 1) / 2);
}

TEST(Latch, WakesEveryWaiter) {
  Latch l;
  std::atomic<int> woke{0};
  std::thread t1([&] {
    l.Wait();
    ++woke;
  });
  std::thread t2([&] {
    EXPECT_EQ(Select({Closed(&l)}), 0);
    ++woke;
  });
  l.Close();
  t1.join();
  t2.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_TRUE(l.WaitFor(0ms));
}

}  // namespace
}  // namespace trel::sync
