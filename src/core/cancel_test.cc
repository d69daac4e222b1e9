#include "core/cancel.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/waitable.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelTokenTest, CancelEndsChildrenButNotParent) {
  CancelToken root;
  CancelToken a = root.child();
  CancelToken b = a.child();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(root.done());
  ASSERT_TRUE(b.err().has_value());
  EXPECT_TRUE(b.err()->is(errCancelled));
  EXPECT_FALSE(b.err()->is(errDeadline));

  root.cancel();
  CancelToken late = root.child();
  EXPECT_TRUE(late.done()) << "a child of an ended token starts ended";
}

TEST(CancelTokenTest, DeadlineEndsWithDeadlineReason) {
  CancelToken root;
  CancelToken d = root.withTimeout(20ms);
  CancelToken inner = d.child();
  EXPECT_TRUE(inner.waitFor(5s));
  EXPECT_TRUE(inner.err()->is(errDeadline));
  EXPECT_TRUE(Error::wrap("ao enviar", *d.err()).is(errDeadline));
  EXPECT_FALSE(root.done());
}

TEST(CancelTokenTest, ChildDeadlineIsNeverLaterThanParents) {
  CancelToken root;
  auto soon = Clock::now() + 50ms;
  CancelToken parent = root.withDeadline(soon);
  CancelToken child = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), soon);
  EXPECT_TRUE(child.waitFor(5s));
  EXPECT_TRUE(child.err()->is(errDeadline));
}

TEST(CancelTokenTest, CallbacksRunOnceAtCancellationAndAtOnceWhenEnded) {
  CancelToken t;
  std::atomic<int> calls = 0;
  Subscription s = t.onDone([&] { ++calls; });
  t.cancel();
  t.cancel();
  EXPECT_EQ(calls, 1);
  Subscription late = t.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancelTokenTest, UnsubscribedCallbackNeverRuns) {
  CancelToken t;
  bool called = false;
  {
    Subscription s = t.onDone([&] { called = true; });
  }
  t.cancel();
  EXPECT_FALSE(called);
}

TEST(CancelTokenTest, UnsubscribeWaitsForRunningCallback) {
  CancelToken t;
  std::atomic<bool> entered = false;
  std::atomic<bool> finished = false;
  auto s = std::make_unique<Subscription>(t.onDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([&] { t.cancel(); });
  while (!entered) std::this_thread::yield();
  s.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelTokenTest, WaitForReturnsFalseOnTimeoutAndTrueOnCancel) {
  CancelToken t;
  EXPECT_FALSE(t.waitFor(10ms));
  std::thread th([&] { t.cancel(); });
  EXPECT_TRUE(t.waitFor(10s));
  th.join();
}

TEST(CancelTokenTest, ManyShortLivedChildrenDoNotAccumulateOnRoot) {
  // A long-lived root sees a child per job; dropping the children must
  // unregister them, or cancelling the root later would touch freed state.
  CancelToken root;
  for (int i = 0; i < 1000; ++i) {
    CancelToken c = root.withTimeout(1h);
  }
  root.cancel();
  EXPECT_TRUE(root.done());
}

TEST(WaitFirstTest, ReportsFirstReadySourceOrTimeout) {
  CancelToken t;
  Slot<int> slot;
  EXPECT_EQ(waitFirst({&t, &slot}, Clock::now() + 10ms), 2u);

  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(slot.offer(7));
  });
  EXPECT_EQ(waitFirst({&t, &slot}, Clock::now() + 10s), 1u);
  producer.join();
  EXPECT_FALSE(slot.offer(8)) << "the slot holds one value";
  EXPECT_EQ(slot.poll(), 7);
  EXPECT_EQ(slot.poll(), std::nullopt);

  std::thread canceller([&] { t.cancel(); });
  EXPECT_EQ(waitFirst({&t, &slot}), 0u);
  canceller.join();
}

}  // namespace
}  // namespace nuvra
