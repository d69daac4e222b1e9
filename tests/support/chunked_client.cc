#include "support/chunked_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace nuvra::testing {
namespace {

// One connection, plain or TLS, with blocking calls bounded by the
// socket's timeouts.
class Conn {
 public:
  Conn(int port, bool tls, std::chrono::milliseconds wait) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = ctx_ != nullptr ? SSL_new(ctx_) : nullptr;
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 ||
        SSL_connect(ssl_) != 1) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Everything of data, or false.
  bool write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data() + done,
                      static_cast<int>(data.size() - done));
      } else {
        n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Some bytes; empty at the end, on an error or when the wait ran out.
  std::string read() {
    char buf[4096];
    long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                             : recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

ChunkedOutcome streamChunked(int port, bool tls, const std::string& path,
                             const std::vector<std::string>& headers,
                             size_t limit, std::chrono::milliseconds wait) {
  ChunkedOutcome out;
  Conn conn(port, tls, wait);
  if (!conn.ok()) return out;
  const std::string payload(64 << 10, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  const std::string chunk = size + payload + "\r\n";
  std::string head = "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  // A first chunk small enough to go out with the head in one write: a
  // server that answers at once may close before a long one is taken.
  head += "\r\n10\r\n0123456789abcdef\r\n";
  if (!conn.write(head)) return out;

  std::string answer;
  while (answer.find("\r\n") == std::string::npos) {
    std::string more = conn.read();
    if (more.empty()) break;
    answer += more;
  }
  if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) {
    out.status = std::atoi(answer.substr(9, 3).c_str());
  }
  while (out.sentAfter < limit) {
    if (!conn.write(chunk)) {
      out.stoppedReading = true;
      break;
    }
    out.sentAfter += payload.size();
  }
  return out;
}

}  // namespace nuvra::testing
