// Cancellation tokens.
//
// A CancelToken is a shared handle on a node in a tree of tokens. Cancelling
// a token, or reaching its deadline, ends it and every token derived from it;
// ending a child never touches its parent. An ended token tells why through
// err(): errCancelled or errDeadline, found through wrapping with Error::is.
//
// Callbacks registered with onDone run once, on the thread that ends the
// token (the canceller, or the deadline's timer thread), outside any lock;
// they are how a transfer in flight is aborted at once and a child process
// is killed. Destroying the registration unregisters the callback and, when
// the callback is running on another thread at that moment, waits for it to
// return, so a callback never outlives what it refers to.
//
// All members are safe for concurrent use.
#ifndef NUVRA_CORE_CANCEL_H_
#define NUVRA_CORE_CANCEL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/waitable.h"

namespace nuvra {

class CancelToken final : public Waitable {
 public:
  using Clock = std::chrono::steady_clock;

  // A new root token: no parent, no deadline.
  CancelToken();

  // A token that ends with this one, or earlier when cancelled itself.
  CancelToken child() const;
  // A child that also ends at `when` with errDeadline.
  CancelToken withDeadline(Clock::time_point when) const;
  CancelToken withTimeout(Clock::duration d) const;

  // Ends the token with errCancelled; does nothing when it has ended.
  void cancel() const;

  bool done() const;
  // Why the token ended; nullopt while it has not.
  std::optional<Error> err() const;
  // The earliest deadline of this token and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the token ends (at once, on this thread, when it has
  // already ended). Keep the returned registration alive for as long as fn
  // may run.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  // Waits for the token to end, at most until `until`; true when it ended.
  bool waitUntil(Clock::time_point until) const;
  bool waitFor(Clock::duration d) const;

  // Waitable.
  bool ready() const override { return done(); }
  Subscription subscribe(std::function<void()> fn) const override {
    return onDone(std::move(fn));
  }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace nuvra

#endif  // NUVRA_CORE_CANCEL_H_
