// Turning the interrupt and terminate signals into the cancellation of the
// connector's root token.
//
// The program's entry creates one SignalCanceller right after the root
// token. From then on the first SIGINT or SIGTERM cancels that token, and
// neither signal ends the process; later ones change nothing. stop()
// cancels the token when it has not ended yet and gives both signals back
// their default action; it is the last step of every orderly end.
//
// One thread of this object waits for the signals with sigwait() and
// cancels the token, so the signal takes effect while the main task is
// blocked in a read or in the wait for a child, and the token's callbacks
// (killing children, aborting transfers) run on that thread, never inside a
// handler. install() blocks both signals in the calling thread, so the
// waiting thread and every thread started later (an HTTP server's, a
// transfer's) inherit the mask and no signal lands in a thread that sits in
// accept() or a read; stop() unblocks them in the calling thread again.
// Install it before starting other threads: one started earlier that takes
// a signal hands it on to the waiting thread from a handler.
//
// Child processes inherit neither the handler nor the mask: they start with
// default dispositions and nothing blocked (see process.h).
#ifndef NUVRA_CORE_SIGNALS_H_
#define NUVRA_CORE_SIGNALS_H_

#include <memory>

#include "core/cancel.h"
#include "core/error.h"

namespace nuvra {

class SignalCanceller {
 public:
  // Blocks both signals in the calling thread and starts the waiting
  // thread. Fails when another SignalCanceller is installed or that thread
  // cannot be started.
  static Result<std::unique_ptr<SignalCanceller>> install(CancelToken root);

  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;
  // Runs stop().
  ~SignalCanceller();

  // Cancels the root token (when not yet cancelled), restores the default
  // actions of SIGINT and SIGTERM, ends the thread and unblocks the two
  // signals where install() blocked them. Safe to call twice; call it from
  // the thread that installed the object.
  void stop();

  struct State;

 private:
  explicit SignalCanceller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nuvra

#endif  // NUVRA_CORE_SIGNALS_H_
