// The phase-keeping ticker: late ticks are delivered once, never made up.
#include "core/ticker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(TickerTest, AMissedTickIsDeliveredAtOnceAndThePhaseIsKept) {
  // As after a round that took three and a half periods.
  const auto period = 50ms;
  const Clock::time_point start = Clock::now() - 175ms;
  Ticker ticker(period, start);
  CancelToken token;

  auto before = Clock::now();
  ASSERT_TRUE(ticker.wait(token));
  EXPECT_LT(Clock::now() - before, period);  // no wait for a late tick

  // The next tick is the first phase point after now: the three others
  // missed meanwhile are dropped.
  auto now = Clock::now();
  EXPECT_GT(ticker.next(), now);
  EXPECT_LE(ticker.next(), now + period);
  EXPECT_EQ((ticker.next() - start) % period, Clock::duration::zero());
}

TEST(TickerTest, TicksFallOnThePhase) {
  const Clock::time_point start = Clock::now();
  Ticker ticker(20ms, start);
  CancelToken token;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ticker.wait(token));
    EXPECT_GE(Clock::now(), start + i * 20ms);
  }
}

TEST(TickerTest, AnEndedTokenEndsTheWait) {
  Ticker ticker(1h);
  CancelToken token;
  token.cancel();
  EXPECT_FALSE(ticker.wait(token));
}

}  // namespace
}  // namespace nuvra
