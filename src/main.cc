// The connector's entry: reads the command line, turns interrupt and
// terminate into the cancellation of the root token, creates the one reader
// of standard input, and hands over to the start-up sequence.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/command_line.h"
#include "core/build_config.h"
#include "core/cancel.h"
#include "core/files.h"
#include "core/http.h"
#include "core/line_reader.h"
#include "core/process.h"
#include "core/signals.h"

namespace {

void writeAll(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvra;
  std::vector<std::string> args(argv + 1, argv + argc);

  // The working folder at start, against which a relative executable path
  // the system reports is made absolute.
  std::string startDir = workingDir().value_or("");
  CommandLineEnv sys;
  sys.hostName = [] { return nuvra::hostName(); };
  sys.executablePath = [&] { return executablePath(sys.os, startDir); };
  sys.onPath = [](std::string_view name) { return lookPath(name).has_value(); };
  sys.bundledAgent = build::kBundledAgent;

  auto read = readCommandLine(args, sys);
  if (auto* exit = std::get_if<EarlyExit>(&read)) {
    writeAll(STDOUT_FILENO, exit->out);
    writeAll(STDERR_FILENO, exit->err);
    return exit->status;
  }
  Launch launch = std::get<Launch>(std::move(read));

  // A write to a pipe whose reader has gone (a dialog or the agent host that
  // ended) must fail with EPIPE, not end the connector. Children start with
  // the default action again.
  ::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: do it before any thread.
  http::globalInit();

  CancelToken root;
  auto signals = SignalCanceller::install(root);
  if (!signals) {
    writeAll(STDERR_FILENO, "Nuvra: " + signals.error().text() + "\n");
    return 1;
  }
  LineReader reader(STDIN_FILENO);

  // The start-up sequence takes over here once it exists; until then the
  // run ends in order after deriving its values.
  (*signals)->stop();
  return 0;
}
