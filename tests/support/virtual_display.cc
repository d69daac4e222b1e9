#include "support/virtual_display.h"

#include <signal.h>

#include <string>
#include <utility>

#include "core/cancel.h"
#include "core/line_reader.h"

namespace nuvra::testing {

Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start(
    std::chrono::milliseconds wait) {
  auto xvfb = lookPath("Xvfb");
  if (!xvfb) return fail(xvfb.error());
  ProcessSpec spec;
  spec.program = *xvfb;
  // "-displayfd 1": the server takes the first free display number and
  // writes it on its standard output once it accepts clients.
  spec.args = {"-displayfd",  "1",         "-screen", "0",
               "1024x768x24", "-nolisten", "tcp"};
  spec.in = Stdio::kNull;
  spec.out = Stdio::kPipe;
  spec.err = Stdio::kNull;
  auto server = Process::start(spec);
  if (!server) return fail(server.error());

  std::unique_ptr<VirtualDisplay> display(new VirtualDisplay());
  display->server_ = std::move(*server);
  LineReader reader(display->server_.stdoutPipe().get());
  CancelToken deadline = CancelToken().withTimeout(wait);
  auto line = reader.readLine(deadline);
  if (!line) return fail(line.error());
  if (!*line || (*line)->empty()) return fail("Xvfb ended without a display");
  display->name_ = ":" + **line;
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  if (!server_.valid()) return;
  // A polite end lets the server remove its lock file and socket; the
  // bounded wait kills it if it does not go.
  if (!server_.tryWait()) ::kill(server_.pid(), SIGTERM);
  (void)server_.wait(CancelToken().withTimeout(std::chrono::seconds(5)));
}

}  // namespace nuvra::testing
