#include "support/foreign_listener.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/line_reader.h"

namespace nuvra::testing {
namespace {

// Logs before it answers, so that a client that got its answer has been
// logged; flushes each connection's lines at once.
constexpr const char* kServer = R"(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print("port", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    out = ["connection"]
    for line in data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n"):
        if line:
            out.append("line " + line)
    print("\n".join(out), flush=True)
    try:
        c.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                  b"Connection: close\r\n\r\n")
    except OSError:
        pass
    c.close()
)";

// The account's user id, creating it when missing. Tests running side by
// side may race to create it: a failed useradd counts when the account
// exists afterwards.
std::optional<std::pair<unsigned, unsigned>> foreignIds() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (const passwd* pw = ::getpwnam(kForeignUser)) {
      return std::pair<unsigned, unsigned>(pw->pw_uid, pw->pw_gid);
    }
    ProcessSpec spec;
    spec.program = "/usr/sbin/useradd";
    spec.args = {"--system", "--no-create-home", "--shell",
                 "/usr/sbin/nologin", kForeignUser};
    spec.inheritEnv = false;
    spec.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    spec.in = spec.out = spec.err = Stdio::kNull;
    auto p = Process::start(spec);
    if (!p) return std::nullopt;
    (void)p->wait(CancelToken().withTimeout(std::chrono::seconds(10)));
    // Another test may hold the account files' lock for a moment.
    if (::getpwnam(kForeignUser) == nullptr) {
      (void)CancelToken().waitFor(std::chrono::milliseconds(100));
    }
  }
  if (const passwd* pw = ::getpwnam(kForeignUser)) {
    return std::pair<unsigned, unsigned>(pw->pw_uid, pw->pw_gid);
  }
  return std::nullopt;
}

}  // namespace

ForeignListener::ForeignListener() : started_(fail("not started")) {
  if (::geteuid() != 0) {
    skipReason_ =
        "a listener of another user needs root, to create the account "
        "nuvra-outro and run as it";
    return;
  }
  auto ids = foreignIds();
  if (!ids) {
    started_ = fail(std::string("cannot create the account ") + kForeignUser);
    return;
  }
  uid_ = ids->first;
  ProcessSpec spec;
  spec.program = "/usr/bin/setpriv";
  spec.args = {"--reuid=" + std::to_string(uid_),
               "--regid=" + std::to_string(ids->second),
               "--clear-groups",
               "/usr/bin/python3",
               "-c",
               kServer};
  spec.inheritEnv = false;
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.dir = "/";
  spec.in = Stdio::kNull;
  spec.out = Stdio::kPipe;
  spec.err = Stdio::kNull;
  auto server = Process::start(spec);
  if (!server) {
    started_ = fail(std::move(server.error()));
    return;
  }
  server_ = std::move(*server);
  LineReader reader(server_.stdoutPipe().get());
  auto line = reader.readLine(CancelToken().withTimeout(std::chrono::seconds(15)));
  if (!line || !*line || !(*line)->starts_with("port ")) {
    started_ = fail("the listener of " + std::string(kForeignUser) +
                    " did not start");
    return;
  }
  port_ = std::stoi((*line)->substr(5));
  started_ = {};
}

std::vector<std::string> ForeignListener::stop() {
  std::vector<std::string> lines;
  if (!server_.valid()) return lines;
  server_.kill();
  (void)server_.wait(CancelToken());
  // The pipe holds what the server printed before it ended.
  LineReader reader(server_.stdoutPipe().get());
  for (;;) {
    auto line = reader.readLine();
    if (!line || !*line) break;
    lines.push_back(std::move(**line));
  }
  return lines;
}

}  // namespace nuvra::testing
