#include "core/signals.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/owned_fd.h"

namespace nuvra {
namespace {

// The write end of the installed canceller's pipe, or -1. A handler can
// reach nothing but a variable like this one.
std::atomic<int> installedPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char kStopByte = 0;

extern "C" void onSignal(int sig) {
  int saved = errno;
  int fd = installedPipe.load();
  if (fd >= 0) {
    char c = static_cast<char>(sig);
    ssize_t ignored = write(fd, &c, 1);
    (void)ignored;
  }
  errno = saved;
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
  PipeFds pipe;
  std::thread thread;
  bool stopped = false;
};

SignalCanceller::SignalCanceller(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

SignalCanceller::~SignalCanceller() { stop(); }

Result<std::unique_ptr<SignalCanceller>> SignalCanceller::install(
    CancelToken root) {
  auto state = std::make_unique<State>();
  state->root = std::move(root);
  auto p = makePipe();
  if (!p) return fail(p.error());
  state->pipe = std::move(*p);
  // A full pipe drops the signal instead of blocking the handler; the
  // first one has done its work by then.
  if (auto s = setNonBlocking(state->pipe.write.get(), true); !s) {
    return fail(s.error());
  }
  int expected = -1;
  if (!installedPipe.compare_exchange_strong(expected,
                                             state->pipe.write.get())) {
    return fail("os sinais já são tratados por outro objeto");
  }
  State* s = state.get();
  try {
    state->thread = std::thread([s] {
      while (true) {
        char c;
        ssize_t n = read(s->pipe.read.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kStopByte) return;
        s->root.cancel();
      }
    });
  } catch (const std::system_error& e) {
    installedPipe.store(-1);
    return fail(Error::fromErrno(e.code().value(), "iniciar a escuta de sinais"));
  }
  setAction(onSignal);
  return std::unique_ptr<SignalCanceller>(
      new SignalCanceller(std::move(state)));
}

void SignalCanceller::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  state_->root.cancel();
  setAction(SIG_DFL);
  installedPipe.store(-1);
  char c = kStopByte;
  while (write(state_->pipe.write.get(), &c, 1) < 0 && errno == EINTR) {
  }
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace nuvra
