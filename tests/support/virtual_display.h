// A private X display for tests that drive real dialog programs: an Xvfb
// server on a display number it picks itself, so tests running in parallel
// never share one. The server ends with the object.
#ifndef NUVRA_TESTS_SUPPORT_VIRTUAL_DISPLAY_H_
#define NUVRA_TESTS_SUPPORT_VIRTUAL_DISPLAY_H_

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/process.h"

namespace nuvra::testing {

class VirtualDisplay {
 public:
  // Starts Xvfb and waits at most `wait` until it is ready for clients.
  static Result<std::unique_ptr<VirtualDisplay>> start(
      std::chrono::milliseconds wait = std::chrono::seconds(20));
  ~VirtualDisplay();

  // The DISPLAY value of the server, as ":N".
  const std::string& name() const { return name_; }

 private:
  VirtualDisplay() = default;
  Process server_;
  std::string name_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_VIRTUAL_DISPLAY_H_
