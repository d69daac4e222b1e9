// The built connector as a long-running outside process, driven the way a
// user drives it: lines typed on its standard input, its standard output
// and standard error read as they come, and Ctrl+C (SIGINT) or SIGTERM.
#ifndef NUVRA_TESTS_SUPPORT_RUNNING_CONNECTOR_H_
#define NUVRA_TESTS_SUPPORT_RUNNING_CONNECTOR_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/owned_fd.h"
#include "core/process.h"

namespace nuvra::testing {

class RunningConnector {
 public:
  struct Options {
    std::string program;  // the executable; empty: the test flavour
    std::vector<std::string> args;
    // The whole environment (nothing is inherited).
    std::vector<std::pair<std::string, std::string>> env;
  };

  // Starts the program; a failure to start fails the calling test.
  explicit RunningConnector(Options options);
  // Kills the program when it still runs.
  ~RunningConnector();
  RunningConnector(const RunningConnector&) = delete;
  RunningConnector& operator=(const RunningConnector&) = delete;

  // Writes text to the program's standard input.
  void type(std::string_view text);
  // Closes the program's standard input.
  void closeInput();
  void signal(int sig);

  // Waits until standard output (or error) holds `text`; false when the
  // time passed or the streams ended first.
  bool waitForOut(std::string_view text, std::chrono::milliseconds within);
  bool waitForErr(std::string_view text, std::chrono::milliseconds within);
  // Waits until standard output holds `text` at least n times.
  bool waitForOutCount(std::string_view text, int n,
                       std::chrono::milliseconds within);
  // Waits for the exit; the exit code, or nullopt when it did not end in
  // time (then it is killed) or ended by a signal.
  std::optional<int> waitExit(std::chrono::milliseconds within);

  std::string out();
  std::string err();
  pid_t pid() const { return process_.pid(); }

 private:
  void drain(int fd, std::string* into);
  void stopReading();
  bool waitFor(const std::string* stream, std::string_view text, int n,
               std::chrono::milliseconds within);

  Process process_;
  PipeFds stop_;  // closing its write end ends the readers
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int streamsOpen_ = 2;
  std::thread outThread_, errThread_;
};

// The test flavour of the connector: the shipped program but for the
// central, which it takes from NUVRA_TEST_CENTRAL_ORIGIN and
// NUVRA_TEST_CENTRAL_CA, and for its durations, which it multiplies by
// NUVRA_TEST_TIME_SCALE (time_scale.h).
std::string testConnectorPath();

// A process as the system lists it (Linux: /proc).
struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // 'R', 'S', 'Z' (a zombie: ended, not reaped), ...
  std::string name;  // the executable's file name, at most 15 bytes
};

// The processes whose parent is `parent` right now.
std::vector<ProcessEntry> childrenOf(pid_t parent);

// Waits until the process has ended (reaped or not); false when it still
// runs after `within`.
bool waitGone(pid_t pid, std::chrono::milliseconds within);

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_RUNNING_CONNECTOR_H_
