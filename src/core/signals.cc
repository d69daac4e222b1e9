#include "core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace nuvra {
namespace {

// Whether one is installed, and its waiting thread. A handler can reach
// nothing but variables like these.
std::atomic<bool> installed{false};
std::atomic<pthread_t> waiter;
static_assert(std::atomic<pthread_t>::is_always_lock_free);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Runs only in a thread that left the signals unblocked, one started
// before install(): it hands the signal on to the waiting thread.
extern "C" void onSignal(int sig) {
  if (installed.load()) pthread_kill(waiter.load(), sig);
}

void setAction(void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Interrupted reads and waits go on; the cancellation reaches them
  // through the token.
  sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

struct SignalCanceller::State {
  CancelToken root;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // The installing thread's mask before install(), for stop() and a failed
  // install() to go back to.
  sigset_t callerMask;
  bool stopped = false;
};

SignalCanceller::SignalCanceller(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

SignalCanceller::~SignalCanceller() { stop(); }

Result<std::unique_ptr<SignalCanceller>> SignalCanceller::install(
    CancelToken root) {
  bool expected = false;
  if (!installed.compare_exchange_strong(expected, true)) {
    return fail("os sinais já são tratados por outro objeto");
  }
  auto state = std::make_unique<State>();
  state->root = std::move(root);
  State* s = state.get();
  // The installing thread blocks both signals before the waiting thread
  // starts, so that thread and every later one inherit the mask and the
  // signals wait, pending, for sigwait().
  sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, &state->callerMask);
  try {
    state->thread = std::thread([s] {
      sigset_t wanted = stopSignals();
      while (true) {
        int sig = 0;
        if (sigwait(&wanted, &sig) != 0) return;
        if (s->stopping.load()) return;
        s->root.cancel();
      }
    });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &state->callerMask, nullptr);
    installed.store(false);
    return fail(Error::fromErrno(e.code().value(), "iniciar a escuta de sinais"));
  }
  waiter.store(state->thread.native_handle());
  setAction(onSignal);
  return std::unique_ptr<SignalCanceller>(
      new SignalCanceller(std::move(state)));
}

void SignalCanceller::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  state_->root.cancel();
  setAction(SIG_DFL);
  installed.store(false);
  state_->stopping.store(true);
  // Wakes the waiting thread; a signal sent to one thread is taken by that
  // thread alone.
  pthread_kill(state_->thread.native_handle(), SIGTERM);
  state_->thread.join();
  // The installing thread takes the signals again as it did before; one
  // that came in the meantime takes its default action here.
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : {SIGINT, SIGTERM}) {
    if (!sigismember(&state_->callerMask, sig)) sigaddset(&unblock, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace nuvra
