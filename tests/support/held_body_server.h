// A plain HTTP server on 127.0.0.1 that answers every request with fixed
// headers and then holds its body back: it sends nothing more, or trickles
// one byte of the body per interval, until the client goes away or the
// server ends. For clients that must act on the headers alone, which a
// cpp-httplib server cannot show (it sends headers and body together).
#ifndef NUVRA_TESTS_SUPPORT_HELD_BODY_SERVER_H_
#define NUVRA_TESTS_SUPPORT_HELD_BODY_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::testing {

class HeldBodyServer {
 public:
  // `head`: the status line and the header lines, each ending in "\r\n",
  // without the blank line that ends them (the server adds it). A zero
  // `trickle` holds the body back entirely; otherwise one byte of it goes
  // out after each interval.
  explicit HeldBodyServer(std::string head,
                          std::chrono::milliseconds trickle = {});
  ~HeldBodyServer();
  HeldBodyServer(const HeldBodyServer&) = delete;
  HeldBodyServer& operator=(const HeldBodyServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // Requests whose headers the server has read.
  std::size_t requestCount() const { return requests_.load(); }

 private:
  void acceptLoop();
  void answer(int client);

  std::string head_;
  std::chrono::milliseconds trickle_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_HELD_BODY_SERVER_H_
