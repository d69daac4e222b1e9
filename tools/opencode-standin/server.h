// The stand-in's HTTP server: OpenCode's local API on one loopback address,
// with HTTP Basic authentication (user "opencode") when a password is set.
#ifndef NUVRA_TOOLS_OPENCODE_STANDIN_SERVER_H_
#define NUVRA_TOOLS_OPENCODE_STANDIN_SERVER_H_

#include <functional>
#include <string>

#include "faults.h"
#include "store.h"

namespace nuvra::standin {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 4096;  // 0: any free port
  // Empty: every request is accepted without authentication.
  std::string password;
  // When set, one JSON line per request is appended to this file.
  std::string logPath;
  // Time spent before listening, as a slow start of OpenCode.
  int startDelayMs = 0;
  // A file whose word names the fault to play, read on each request; while
  // it does not exist (or when none is named), `fault` is played.
  std::string controlPath;
  Fault fault = Fault::kNone;
  // A successful interrupt answers 204 with no body, as OpenCode 1.x does,
  // instead of 200 with {"data": true}.
  bool interruptNoContent = false;
  // Called with the server's URL once it is bound, before the listening
  // line is printed.
  std::function<void(const std::string& url)> onListening;
};

// Binds, prints "opencode server listening on http://HOST:PORT" on standard
// output, and serves until SIGTERM or SIGINT arrives. Answers the process's
// exit status: 0 after a signal, 1 when the address cannot be bound.
int serve(const ServeOptions& options, Store& store);

}  // namespace nuvra::standin

#endif  // NUVRA_TOOLS_OPENCODE_STANDIN_SERVER_H_
