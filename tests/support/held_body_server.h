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
#include <string>

#include "support/raw_listener.h"

namespace nuvra::testing {

class HeldBodyServer {
 public:
  // `head`: the status line and the header lines, each ending in "\r\n",
  // without the blank line that ends them (the server adds it). A zero
  // `trickle` holds the body back entirely; otherwise one byte of it goes
  // out after each interval.
  explicit HeldBodyServer(std::string head,
                          std::chrono::milliseconds trickle = {});
  HeldBodyServer(const HeldBodyServer&) = delete;
  HeldBodyServer& operator=(const HeldBodyServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // Requests whose headers the server has read.
  std::size_t requestCount() const { return requests_.load(); }

 private:
  void answer(int client);

  std::string head_;
  std::chrono::milliseconds trickle_;
  std::atomic<std::size_t> requests_{0};
  // Last: it goes first, waiting for the connections that use the above.
  RawListener listener_;
};

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_HELD_BODY_SERVER_H_
