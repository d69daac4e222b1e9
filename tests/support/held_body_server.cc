#include "support/held_body_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace nuvra::testing {
namespace {

bool sendAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HeldBodyServer::HeldBodyServer(std::string head,
                               std::chrono::milliseconds trickle)
    : head_(std::move(head) + "\r\n"), trickle_(trickle) {
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("held-body server: pipe");
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("held-body server: bind");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HeldBodyServer::~HeldBodyServer() {
  // Every loop polls the read end; one byte written wakes them all for good.
  char b = 1;
  (void)!::write(stopPipe_[1], &b, 1);
  acceptThread_.join();
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string HeldBodyServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HeldBodyServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard l(mu_);
    connections_.emplace_back([this, client] { answer(client); });
  }
}

void HeldBodyServer::answer(int client) {
  std::string request;
  char buf[4096];
  bool stop = false;
  // The request's headers; a body after them is read and dropped below.
  while (!stop && request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) stop = true;
    if (fds[1].revents != 0) stop = true;
    if (stop || fds[0].revents == 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) stop = true;
    if (n > 0) request.append(buf, static_cast<std::size_t>(n));
  }
  if (!stop) {
    ++requests_;
    stop = !sendAll(client, head_.data(), head_.size());
  }
  int wait = trickle_.count() > 0 ? static_cast<int>(trickle_.count()) : -1;
  while (!stop) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, wait);
    if (r < 0) {
      stop = errno != EINTR;
    } else if (fds[1].revents != 0) {
      stop = true;
    } else if (fds[0].revents != 0) {
      // The client's request body, or its end: it went away.
      stop = ::recv(client, buf, sizeof buf, 0) <= 0;
    } else if (r == 0) {
      stop = !sendAll(client, "x", 1);
    }
  }
  ::close(client);
}

}  // namespace nuvra::testing
