#include "support/silent_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace nuvra::testing {

SilentServer::SilentServer()
    : listener_([this](int client) { hold(client); }) {}

std::string SilentServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port());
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

void SilentServer::hold(int client) {
  {
    std::lock_guard l(mu_);
    accepted_.push_back(Clock::now());
  }
  cv_.notify_all();
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) break;
    if (fds[0].revents != 0 && ::recv(client, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(client);
}

}  // namespace nuvra::testing
