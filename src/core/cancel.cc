#include "core/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvra {
namespace {

Error cancelledError() { return Error(errCancelled, "operação cancelada"); }
Error deadlineError() { return Error(errDeadline, "prazo esgotado"); }

}  // namespace

struct CancelToken::State : std::enable_shared_from_this<State> {
  std::shared_ptr<State> parent;
  Subscription parentLink;  // cancels this token when the parent ends

  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> reason;
  std::optional<Clock::time_point> deadline;  // effective, with ancestors'
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 0;
  bool firing = false;
  std::thread::id firingThread;

  std::thread timer;
  bool closing = false;

  ~State() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
    if (timer.joinable()) {
      // The last handle can be dropped by a callback that runs on the timer
      // thread itself; it cannot join itself then.
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
    parentLink.reset();
  }

  void end(Error why) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = std::move(why);
      run.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
  }

  Subscription add(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (reason) {
      lock.unlock();
      fn();
      return Subscription();
    }
    std::uint64_t id = ++nextId;
    callbacks.emplace(id, std::move(fn));
    lock.unlock();
    // The subscription keeps no owning reference: whoever holds it also
    // holds the token, and so the state.
    return Subscription([this, id] { remove(id); });
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // Already taken for firing: wait until it has run, unless we are the
    // firing thread (a callback dropping its own registration).
    if (firing && firingThread != std::this_thread::get_id()) {
      cv.wait(lock, [this] { return !firing; });
    }
  }

  void startTimer(Clock::time_point when) {
    // The callbacks that end() runs can drop the last handle on this token
    // (a child's link holding its parent), so the timer keeps the state
    // alive itself while it ends the token; a state already being
    // destroyed is not ended.
    timer = std::thread([this, weak = weak_from_this(), when] {
      std::unique_lock lock(mu);
      cv.wait_until(lock, when, [this] { return closing || reason; });
      if (closing || reason) return;
      lock.unlock();
      if (auto self = weak.lock()) self->end(deadlineError());
    });
  }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken::CancelToken(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

CancelToken CancelToken::child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = deadline();
  std::weak_ptr<State> weak = s;
  State* parent = state_.get();
  s->parentLink = state_->add([weak, parent] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(parent->mu);
        why = parent->reason;
      }
      c->end(why.value_or(cancelledError()));
    }
  });
  return CancelToken(std::move(s));
}

CancelToken CancelToken::withDeadline(Clock::time_point when) const {
  CancelToken c = child();
  std::lock_guard lock(c.state_->mu);
  if (c.state_->reason) return c;
  if (!c.state_->deadline || when < *c.state_->deadline) {
    c.state_->deadline = when;
    c.state_->startTimer(when);
  }
  return c;
}

CancelToken CancelToken::withTimeout(Clock::duration d) const {
  return withDeadline(Clock::now() + d);
}

void CancelToken::cancel() const { state_->end(cancelledError()); }

bool CancelToken::done() const {
  std::lock_guard lock(state_->mu);
  return state_->reason.has_value();
}

std::optional<Error> CancelToken::err() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

std::optional<CancelToken::Clock::time_point> CancelToken::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Subscription CancelToken::onDone(std::function<void()> fn) const {
  // The registration holds the state so that it stays valid even when the
  // caller lets go of its token first.
  Subscription inner = state_->add(std::move(fn));
  return Subscription(
      [keep = state_, inner = std::make_shared<Subscription>(
                          std::move(inner))]() mutable { inner->reset(); });
}

bool CancelToken::waitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until,
                               [this] { return state_->reason.has_value(); });
}

bool CancelToken::waitFor(Clock::duration d) const {
  return waitUntil(Clock::now() + d);
}

std::size_t waitFirst(std::initializer_list<const Waitable*> sources,
                      std::optional<std::chrono::steady_clock::time_point> until) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto shared = std::make_shared<Shared>();
  auto wake = [shared] {
    {
      std::lock_guard lock(shared->mu);
      shared->woken = true;
    }
    shared->cv.notify_all();
  };
  std::vector<Subscription> subs;
  subs.reserve(sources.size());
  for (const Waitable* w : sources) subs.push_back(w->subscribe(wake));
  while (true) {
    std::size_t i = 0;
    for (const Waitable* w : sources) {
      if (w->ready()) return i;
      ++i;
    }
    std::unique_lock lock(shared->mu);
    if (!shared->woken) {
      if (until) {
        if (!shared->cv.wait_until(lock, *until,
                                   [&] { return shared->woken; })) {
          return sources.size();
        }
      } else {
        shared->cv.wait(lock, [&] { return shared->woken; });
      }
    }
    shared->woken = false;
  }
}

}  // namespace nuvra
