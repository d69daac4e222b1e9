#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvra::testing {

RawClient::RawClient(int port, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait);
  timeval tv{static_cast<time_t>(us.count() / 1000000),
             static_cast<suseconds_t>(us.count() % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view text) {
  if (fd_ < 0) return false;
  while (!text.empty()) {
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawClient::readAll() {
  std::string out;
  readUntil(out, {}, 0);
  return out;
}

bool RawClient::readUntil(std::string& out, std::string_view piece,
                          size_t count) {
  char buf[4096];
  while (count == 0 || occurrences(out, piece) < count) {
    ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return count == 0;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

size_t occurrences(std::string_view text, std::string_view piece) {
  size_t n = 0;
  if (piece.empty()) return 0;
  for (size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

}  // namespace nuvra::testing
