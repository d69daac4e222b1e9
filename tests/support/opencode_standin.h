// The OpenCode stand-in (build/opencode-standin) run as an outside program
// for tests that talk to OpenCode: `serve` on 127.0.0.1 with a port of its
// own choice, a password, an optional state file (sessions made outside the
// connector), a request log, and a fault control file that switches it,
// while it runs, to answering 401, stalling, or answering garbage.
//
// The server is killed and reaped when the object goes away, or earlier
// when the test kills it. Belongs to one test thread.
#ifndef NUVRA_TESTS_SUPPORT_OPENCODE_STANDIN_H_
#define NUVRA_TESTS_SUPPORT_OPENCODE_STANDIN_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/line_reader.h"
#include "core/owned_fd.h"
#include "core/process.h"
#include "support/temp_dir.h"

namespace nuvra::testing {

// The built stand-in.
std::string standInPath();

struct StandInOptions {
  // OPENCODE_PASSWORD of the server; empty: no authentication.
  std::string password = "senha-do-teste";
  // The state file's text; empty: none (the built-in catalogue, no
  // sessions).
  std::string state;
  // More variables for the server (STANDIN_PROMPT_PENDING, ...).
  std::vector<std::pair<std::string, std::string>> env;
  // How long to wait for the listening line.
  std::chrono::milliseconds startLimit{15000};
};

// The stand-in as a user's OpenCode without a password.
inline StandInOptions noPassword() {
  StandInOptions o;
  o.password.clear();
  return o;
}

class StandInServer {
 public:
  StandInServer() : StandInServer(StandInOptions{}) {}
  explicit StandInServer(StandInOptions options);
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Fails when the server did not print its address in time; the other
  // members are meaningful only after a success.
  Status started() const { return started_; }
  // "http://127.0.0.1:<port>".
  const std::string& origin() const { return origin_; }
  const std::string& password() const { return options_.password; }
  pid_t pid() const { return server_.pid(); }

  // Switches the fault in force: "unauthorized", "stall", "garbage", or
  // "none". The control file is replaced in one rename.
  Status fault(std::string_view word) const;

  // One JSON line per request the server has answered (or is holding past
  // its answer), in order.
  std::vector<std::string> requests() const;

  // Waits until the server holds a request under the "stall" fault; the
  // line it announced that with ("held GET /api/info"), or an error when
  // none came within the time or the server ended.
  Result<std::string> waitForHeld(std::chrono::milliseconds within);

  // Kills the server at once (SIGKILL), as a crash would, and reaps it.
  void kill();

 private:
  StandInOptions options_;
  ScopedTempDir dir_;
  Process server_;
  OwnedFd out_;
  std::unique_ptr<LineReader> reader_;
  std::string origin_;
  Status started_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_OPENCODE_STANDIN_H_
