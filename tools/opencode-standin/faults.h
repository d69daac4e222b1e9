// Faults the stand-in plays on request, for the connector's fault tests:
// every call refused with 401 (a password changed behind the connector's
// back), every answer held (a hung OpenCode), or every answer a 200 whose
// body is not JSON.
//
// The fault in force is one word. A control file, when one is named, is
// read again on each request, so a test can change the fault while the
// server runs; while the file does not exist the word given at start
// counts. Thread-safe.
#ifndef NUVRA_TOOLS_OPENCODE_STANDIN_FAULTS_H_
#define NUVRA_TOOLS_OPENCODE_STANDIN_FAULTS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::standin {

enum class Fault {
  kNone,          // "" or "none": answer normally
  kUnauthorized,  // "unauthorized": 401 to every call
  kStall,         // "stall": hold every answer until the word changes
  kGarbage,       // "garbage": 200 with a body that is not JSON
};

// The fault a word names (white space around it ignored); none for an
// unknown word.
std::optional<Fault> parseFault(std::string_view word);

class FaultSwitch {
 public:
  // controlPath may be empty (no control file).
  FaultSwitch(std::string controlPath, Fault initial);

  // The fault in force now. A control file with an unknown word counts as
  // no fault.
  Fault current() const;
  // The fault in force once no stall holds the caller: waits while it is
  // kStall, until the word changes or stop() is called (then kNone).
  Fault awaitUnstalled();
  // Releases every held request for good; the server is ending.
  void stop();

 private:
  std::string controlPath_;
  Fault initial_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

}  // namespace nuvra::standin

#endif  // NUVRA_TOOLS_OPENCODE_STANDIN_FAULTS_H_
