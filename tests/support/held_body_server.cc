#include "support/held_body_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nuvra::testing {

HeldBodyServer::HeldBodyServer(std::string head,
                               std::chrono::milliseconds trickle)
    : head_(std::move(head) + "\r\n"),
      trickle_(trickle),
      listener_([this](int client) { answer(client); }) {}

std::string HeldBodyServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void HeldBodyServer::answer(int client) {
  std::string request;
  char buf[4096];
  bool stop = false;
  // The request's headers; a body after them is read and dropped below.
  while (!stop && request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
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
    pollfd fds[2] = {{client, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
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
