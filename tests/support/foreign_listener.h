// A listener of another user of this computer on 127.0.0.1, as a second
// local account would run it: a small HTTP server (python3) that answers
// 401 to every request and logs each request's lines, run as the user
// kForeignUser through setpriv. The account is created when missing, which
// needs root: as any other user the listener does not start and
// skipReason() says why.
//
// The server is killed and reaped when the object goes away. Belongs to one
// test thread.
#ifndef NUVRA_TESTS_SUPPORT_FOREIGN_LISTENER_H_
#define NUVRA_TESTS_SUPPORT_FOREIGN_LISTENER_H_

#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace nuvra::testing {

// The second local account the tests run listeners as.
inline constexpr const char* kForeignUser = "nuvra-outro";

class ForeignListener {
 public:
  ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Not empty when the listener cannot run here (not root); the test then
  // skips with it.
  const std::string& skipReason() const { return skipReason_; }
  // Fails when the server did not print its port in time.
  Status started() const { return started_; }
  int port() const { return port_; }
  // The listening socket's owner, as the system has it.
  unsigned uid() const { return uid_; }

  // Ends the server, once it has logged every connection made before the
  // call, and answers what it logged: "connection" for each
  // accepted connection, then "line <text>" for each line of the request
  // that came on it (the request line and the header lines).
  std::vector<std::string> stop();

 private:
  std::string skipReason_;
  Status started_;
  int port_ = 0;
  unsigned uid_ = 0;
  Process server_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_FOREIGN_LISTENER_H_
