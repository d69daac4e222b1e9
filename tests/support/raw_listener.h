// A TCP listener on 127.0.0.1 (port 0: the system picks) for the tests'
// hand-written servers, the ones that must do at the socket what a
// cpp-httplib server cannot: hold a body back, never answer, tunnel a
// CONNECT. It runs each connection's handler on a thread of its own; the
// handler owns the client socket, closes it, and polls stopFd() beside it,
// which turns readable for good when the listener ends. The destructor
// stops the accepting, wakes every handler and joins them all; an owner
// declares its listener after the members its handlers use, so that it
// goes first.
#ifndef NUVRA_TESTS_SUPPORT_RAW_LISTENER_H_
#define NUVRA_TESTS_SUPPORT_RAW_LISTENER_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvra::testing {

// Sends all of data to a socket, without SIGPIPE; false when the peer went
// away or the socket failed first.
bool sendAll(int fd, const char* data, std::size_t len);

class RawListener {
 public:
  using Handler = std::function<void(int client)>;

  // Throws std::runtime_error when the socket cannot listen.
  explicit RawListener(Handler handler);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  int stopFd() const { return stopPipe_[0]; }

 private:
  void acceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread acceptThread_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_RAW_LISTENER_H_
