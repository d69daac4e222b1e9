// A server on 127.0.0.1 that accepts every connection and never answers:
// not a TLS handshake, not a byte. What a client sends is read and dropped
// until it goes away or the server ends. For clients that must give up on
// their own limit, or on cancellation, however long the peer stays quiet.
#ifndef NUVRA_TESTS_SUPPORT_SILENT_SERVER_H_
#define NUVRA_TESTS_SUPPORT_SILENT_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_listener.h"

namespace nuvra::testing {

class SilentServer {
 public:
  using Clock = std::chrono::steady_clock;

  SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return listener_.port(); }
  // "https://127.0.0.1:<port>": what it pretends to be.
  std::string origin() const;

  // When each connection was taken up, in order.
  std::vector<Clock::time_point> accepted() const;
  // Waits until at least n connections were accepted; false when the time
  // passed first.
  bool waitForConnections(std::size_t n,
                          std::chrono::milliseconds within) const;

 private:
  void hold(int client);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Clock::time_point> accepted_;
  // Last: it goes first, closing every connection at once.
  RawListener listener_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_SILENT_SERVER_H_
