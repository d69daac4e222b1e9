// A client that sends a request with a chunked body that never ends, to
// show that a server refuses such a body instead of reading it whole.
// Plain TCP or TLS (no verification: the server is a test's own). Every
// wait is bounded by the socket's timeouts.
#ifndef NUVRA_TESTS_SUPPORT_CHUNKED_CLIENT_H_
#define NUVRA_TESTS_SUPPORT_CHUNKED_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nuvra::testing {

struct ChunkedOutcome {
  // The answer's status once it came after the first chunk; 0 when no
  // answer came (the server went on reading, or closed without one).
  int status = 0;
  // Body bytes the server took after its answer before it closed the
  // connection or stopped reading; the total sent when it never stopped.
  size_t sentAfter = 0;
  bool stoppedReading = false;
};

// Sends "POST path" with "Transfer-Encoding: chunked", the extra
// headers ("Name: value") and one small chunk, reads the answer's status line,
// then streams more chunks, up to limit bytes, until the server stops
// taking them. wait bounds each read and each blocked write.
ChunkedOutcome streamChunked(int port, bool tls, const std::string& path,
                             const std::vector<std::string>& headers,
                             size_t limit, std::chrono::milliseconds wait);

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_CHUNKED_CLIENT_H_
