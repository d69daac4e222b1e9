// Waiting for the first of several events without polling.
//
// A Waitable is anything that becomes ready and can tell a subscriber when
// it does: a cancellation token, a one-slot queue (Slot), a child process's
// exit. waitFirst blocks until one of them is ready or a time passes; it
// sleeps on a condition variable and wakes only on an event.
#ifndef NUVRA_CORE_WAITABLE_H_
#define NUVRA_CORE_WAITABLE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <vector>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>

namespace nuvra {

// A move-only registration; destroying it unsubscribes.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel)
      : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::move(o.cancel_)) {
    o.cancel_ = nullptr;
  }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::move(o.cancel_);
      o.cancel_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset() {
    if (cancel_) {
      auto c = std::move(cancel_);
      cancel_ = nullptr;
      c();
    }
  }

 private:
  std::function<void()> cancel_;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool ready() const = 0;
  // fn is called (possibly at once, possibly on another thread) when the
  // waitable may have become ready. It must be cheap and must not block.
  virtual Subscription subscribe(std::function<void()> fn) const = 0;
};

// Blocks until one of `sources` is ready, or until `until` passes. Returns
// the index of the first ready source in the list's order, or
// sources.size() when the time passed first.
std::size_t waitFirst(
    std::initializer_list<const Waitable*> sources,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// A one-slot queue: holds at most one value. Safe for concurrent use; meant
// for one producer that must never block (a task reporting a child's exit or
// an exchange's answer) and one consumer that waits with waitFirst.
template <typename T>
class Slot final : public Waitable {
 public:
  // Stores v when the slot is empty; false (v dropped) when it is full.
  bool offer(T v) {
    // Subscribers are told under the lock, so none is called after its
    // Subscription is gone; they only wake a waiter and never touch the slot.
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(v));
    for (auto& [id, fn] : subs_) fn();
    return true;
  }
  // Takes the value when there is one.
  std::optional<T> poll() {
    std::lock_guard lock(mu_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }
  bool ready() const override {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  Subscription subscribe(std::function<void()> fn) const override {
    bool now;
    std::size_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      subs_.emplace_back(id, fn);
      now = value_.has_value();
    }
    if (now) fn();
    return Subscription([this, id] {
      std::lock_guard lock(mu_);
      std::erase_if(subs_, [id](const auto& s) { return s.first == id; });
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::size_t next_ = 0;
  mutable std::deque<std::pair<std::size_t, std::function<void()>>> subs_;
  std::optional<T> value_;
};

}  // namespace nuvra

#endif  // NUVRA_CORE_WAITABLE_H_
