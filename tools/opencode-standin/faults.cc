#include "faults.h"

#include <fstream>
#include <sstream>

namespace nuvra::standin {
namespace {

// How often a held request looks at the control file again.
constexpr std::chrono::milliseconds kRecheck{20};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kSpace);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::optional<Fault> parseFault(std::string_view word) {
  word = trim(word);
  if (word.empty() || word == "none") return Fault::kNone;
  if (word == "unauthorized") return Fault::kUnauthorized;
  if (word == "stall") return Fault::kStall;
  if (word == "garbage") return Fault::kGarbage;
  return std::nullopt;
}

FaultSwitch::FaultSwitch(std::string controlPath, Fault initial)
    : controlPath_(std::move(controlPath)), initial_(initial) {}

Fault FaultSwitch::current() const {
  if (controlPath_.empty()) return initial_;
  std::ifstream in(controlPath_, std::ios::binary);
  if (!in) return initial_;
  std::ostringstream text;
  text << in.rdbuf();
  return parseFault(text.str()).value_or(Fault::kNone);
}

Fault FaultSwitch::awaitUnstalled() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return Fault::kNone;
    Fault f = current();
    if (f != Fault::kStall) return f;
    stopped_.wait_for(lock, kRecheck);
  }
}

void FaultSwitch::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace nuvra::standin
