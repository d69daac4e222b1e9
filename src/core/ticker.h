// A ticker that keeps its phase.
//
// Ticks fall at start + k * period. A tick that passed while its owner was
// busy is delivered at once by the next wait, and every other one missed
// meanwhile is dropped: after a round longer than the period the next round
// begins at once, the rounds after it fall on the phase again, and no burst
// of made-up ticks follows a long stall (a suspended process included).
//
// Belongs to one task; nothing is shared.
#ifndef NUVRA_CORE_TICKER_H_
#define NUVRA_CORE_TICKER_H_

#include <chrono>

#include "core/cancel.h"

namespace nuvra {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick falls one period after `start`.
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Waits for the next tick; false when the token ended first.
  bool wait(const CancelToken& token);

  Clock::time_point next() const { return next_; }

 private:
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace nuvra

#endif  // NUVRA_CORE_TICKER_H_
