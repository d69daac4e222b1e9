#include "support/silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace nuvra::testing {

SilentServer::SilentServer() {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("silent server: pipe");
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
    throw std::runtime_error("silent server: bind");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

SilentServer::~SilentServer() {
  // Every loop polls the read end; one byte written wakes them all for good.
  char b = 1;
  (void)!::write(stopPipe_[1], &b, 1);
  acceptThread_.join();
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string SilentServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<SilentServer::Clock::time_point> SilentServer::accepted() const {
  std::lock_guard l(mu_);
  return accepted_;
}

bool SilentServer::waitForConnections(std::size_t n,
                                      std::chrono::milliseconds within) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, within, [&] { return accepted_.size() >= n; });
}

void SilentServer::acceptLoop() {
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
    accepted_.push_back(Clock::now());
    cv_.notify_all();
    connections_.emplace_back([this, client] { hold(client); });
  }
}

void SilentServer::hold(int client) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) break;
    if (fds[0].revents != 0 && ::recv(client, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(client);
}

}  // namespace nuvra::testing
