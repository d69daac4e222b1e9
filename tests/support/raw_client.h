// A plain TCP client socket to a loopback port, for tests that must send
// what no HTTP client library would (a head that never ends, one header
// line at a time). Every wait is bounded by the socket's timeouts.
#ifndef NUVRA_TESTS_SUPPORT_RAW_CLIENT_H_
#define NUVRA_TESTS_SUPPORT_RAW_CLIENT_H_

#include <chrono>
#include <string>
#include <string_view>

namespace nuvra::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; each read and blocked write gives up
  // after wait.
  explicit RawClient(int port,
                     std::chrono::milliseconds wait = std::chrono::seconds(5));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of text; false once the peer takes no more (or never
  // connected).
  bool send(std::string_view text);
  // What arrives until the peer closes, or a read waits longer than wait.
  std::string readAll();
  // Reads into out until it holds `count` copies of `piece`; false when the
  // peer stops first.
  bool readUntil(std::string& out, std::string_view piece, size_t count);

 private:
  int fd_ = -1;
};

// How many times piece occurs in text, not overlapping.
size_t occurrences(std::string_view text, std::string_view piece);

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_RAW_CLIENT_H_
