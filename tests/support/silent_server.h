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
#include <thread>
#include <vector>

namespace nuvra::testing {

class SilentServer {
 public:
  using Clock = std::chrono::steady_clock;

  SilentServer();
  // Closes every connection at once.
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>": what it pretends to be.
  std::string origin() const;

  // When each connection was accepted, in order.
  std::vector<Clock::time_point> accepted() const;
  // Waits until at least n connections were accepted; false when the time
  // passed first.
  bool waitForConnections(std::size_t n,
                          std::chrono::milliseconds within) const;

 private:
  void acceptLoop();
  void hold(int client);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Clock::time_point> accepted_;
  std::vector<std::thread> connections_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_SILENT_SERVER_H_
