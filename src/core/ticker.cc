#include "core/ticker.h"

#include <algorithm>

#include "core/waitable.h"

namespace nuvra {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : period_(std::max(period, Clock::duration(1))),
      start_(start),
      next_(start + period_) {}

bool Ticker::wait(const CancelToken& token) {
  if (waitFirst({&token}, next_) == 0) return false;
  // The first phase point after now: whatever passed meanwhile is dropped.
  Clock::time_point now = Clock::now();
  next_ = start_ + ((now - start_) / period_ + 1) * period_;
  return true;
}

}  // namespace nuvra
