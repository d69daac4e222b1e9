// The OpenCode stand-in serving on 127.0.0.1 at a port of its own choice,
// for tests that need a running OpenCode: started with the test, killed
// and reaped with the object.
#ifndef NUVRA_TESTS_SUPPORT_STANDIN_SERVER_H_
#define NUVRA_TESTS_SUPPORT_STANDIN_SERVER_H_

#include <string>
#include <utility>
#include <vector>

#include "core/process.h"

namespace nuvra::testing {

class StandInServer {
 public:
  // Starts `opencode-standin serve` with the extra arguments and added
  // environment; a failure to start or to print its address fails the
  // calling test and leaves url() empty.
  explicit StandInServer(
      std::vector<std::string> extraArgs = {},
      std::vector<std::pair<std::string, std::string>> env = {});

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  pid_t pid() const { return process_.pid(); }

 private:
  Process process_;
  std::string url_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_STANDIN_SERVER_H_
