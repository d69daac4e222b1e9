#include "gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace nuvra::httpgate {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

// Open files kept for everything but the connections (the listening
// socket, the wake pipes, a database, logs).
constexpr int kSpareFiles = 64;
// Connections taken from the listening socket in one round, so that the
// waiting ones are read between bursts.
constexpr int kAcceptsPerRound = 64;

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

int msUntil(Steady::time_point until) {
  auto left = std::chrono::ceil<milliseconds>(until - Steady::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

std::string addressText(const sockaddr_storage& sa, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  return text;
}

bool nameIs(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view key = line.substr(0, colon);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
    key.remove_suffix(1);
  }
  return std::equal(key.begin(), key.end(), name.begin(), name.end(),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == b;
                    });
}

}  // namespace

// One client connection, owned by the gate's thread while it waits for a
// head and by one worker while its request is served.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  std::string peer;  // the per-address limit's key
  int peerPort = 0;
  // Bytes read and not yet taken by the library: the head, and what came
  // after it in the same reads.
  std::string buf;
  size_t taken = 0;
  size_t scanned = 0;  // where the search for the head's end goes on
  size_t headEnd = 0;  // set once the head is in
  Steady::time_point deadline;
  short want = POLLIN;
  bool ready = false;  // the last poll found it ready
  int served = 0;

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Whether buf holds a whole head: the library ends a head at a line that
  // is only "\r\n", after a line ended by "\n".
  bool headIn() {
    if (headEnd != 0) return true;
    size_t at = buf.find("\n\r\n", scanned);
    if (at == std::string::npos) {
      scanned = buf.size() > 2 ? buf.size() - 2 : 0;
      return false;
    }
    headEnd = at + 3;
    return true;
  }

  // Takes every Range header out of the head, so the library never builds
  // an answer in parts (nor refuses a range it cannot parse).
  void dropRanges() {
    std::string head;
    head.reserve(headEnd);
    size_t at = 0;
    bool first = true;
    while (at < headEnd) {
      size_t nl = buf.find('\n', at);
      size_t end = nl == std::string::npos || nl >= headEnd ? headEnd : nl + 1;
      std::string_view line(buf.data() + at, end - at);
      if (first || !nameIs(line, "range")) head.append(line);
      first = false;
      at = end;
    }
    buf.replace(0, headEnd, head);
    headEnd = head.size();
  }
};
using ConnPtr = std::unique_ptr<Conn>;

struct Gate::Impl {
  Impl(Routes& r, GateOptions o)
      : routes(r), options(std::move(o)), pool(options.workers) {}

  Routes& routes;
  GateOptions options;
  int maxTotal = 0;
  int listenFd = -1;
  int boundPort = 0;
  // Written to wake the gate's thread (a kept connection came back, or
  // stop); the stop pipe is written once at stop and never drained, so
  // that every worker's wait ends with it.
  int wake[2] = {-1, -1};
  int stopPipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;
  httplib::ThreadPool pool;
  std::mutex stopMu;
  bool stopped = false;

  mutable std::mutex mu;
  int heldCount = 0;
  std::map<std::string, int, std::less<>> perAddress;
  std::vector<ConnPtr> returned;

  // Only the gate's thread touches these: connections waiting for a head,
  // oldest first.
  std::list<ConnPtr> waiting;
  Steady::time_point acceptAgainAt{};

  void run();
  void acceptSome();
  bool makeRoom(const std::string& peer);
  enum class Step { kWait, kReady, kDrop, kTooLarge };
  Step progress(Conn& c);
  void refuseTooLarge(Conn& c);
  void dispatch(ConnPtr c);
  void serve(ConnPtr c);
  void release(ConnPtr c);
  void poke(int fd) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  // Waits until fd is ready for `events`, `until` passes, or the gate stops.
  bool await(int fd, short events, Steady::time_point until) const;
};

namespace {

// The connection as the library's request processing reads and writes it:
// first the bytes the gate has read, then the socket, with the gate's
// bounds on time.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(const Gate::Impl& gate, Conn& c)
      : gate_(gate),
        c_(c),
        readUntil_(Steady::now() + gate.options.bodyTimeout) {}

  bool broken() const { return broken_; }

  bool is_readable() const override {
    return c_.taken < c_.buf.size() ||
           (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0) ||
           gate_.await(c_.fd, POLLIN, readUntil_);
  }
  bool is_writable() const override {
    return gate_.await(c_.fd, POLLOUT,
                       Steady::now() + gate_.options.writeTimeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.taken < c_.buf.size()) {
      size_t n = std::min(size, c_.buf.size() - c_.taken);
      std::memcpy(ptr, c_.buf.data() + c_.taken, n);
      c_.taken += n;
      return static_cast<ssize_t>(n);
    }
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
      short wait;
      if (c_.ssl != nullptr) {
        ERR_clear_error();
        int r = SSL_read(c_.ssl, ptr, static_cast<int>(size));
        if (r > 0) return r;
        int e = SSL_get_error(c_.ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      } else {
        ssize_t n = ::recv(c_.fd, ptr, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        wait = POLLIN;
      }
      if (!gate_.await(c_.fd, wait, readUntil_)) break;
    }
    broken_ = true;
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    auto until = Steady::now() + gate_.options.writeTimeout;
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
      short wait;
      if (c_.ssl != nullptr) {
        ERR_clear_error();
        int r = SSL_write(c_.ssl, ptr, static_cast<int>(size));
        if (r > 0) return r;
        int e = SSL_get_error(c_.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      } else {
        ssize_t n = ::send(c_.fd, ptr, size, kSendFlags);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        wait = POLLOUT;
      }
      if (!gate_.await(c_.fd, wait, until)) break;
    }
    broken_ = true;
    return -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer;
    port = c_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    port = 0;
    ip.clear();
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      ip = addressText(sa, port);
    }
  }
  socket_t socket() const override { return c_.fd; }

 private:
  const Gate::Impl& gate_;
  Conn& c_;
  Steady::time_point readUntil_;
  bool broken_ = false;
};

}  // namespace

bool Gate::Impl::await(int fd, short events, Steady::time_point until) const {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopPipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, msUntil(until));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    return true;  // ready, or an error that the next call reports
  }
}

void Gate::Impl::run() {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (!stopping.load()) {
    auto now = Steady::now();
    bool acceptNow = now >= acceptAgainAt;
    auto next = acceptNow ? Steady::time_point::max() : acceptAgainAt;
    fds.clear();
    polled.clear();
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({listenFd, static_cast<short>(acceptNow ? POLLIN : 0), 0});
    for (const ConnPtr& c : waiting) {
      fds.push_back({c->fd, c->want, 0});
      polled.push_back(c.get());
      next = std::min(next, c->deadline);
    }
    int timeout = next == Steady::time_point::max() ? -1 : msUntil(next);
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    if (stopping.load()) break;
    std::vector<ConnPtr> back;
    if (n > 0 && fds[0].revents != 0) {
      char drain[256];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      std::lock_guard lock(mu);
      back.swap(returned);
    }
    for (size_t i = 2; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) polled[i - 2]->ready = true;
    }
    // A kept connection starts its next wait; what it already holds (a
    // request sent right behind the last, or bytes inside TLS that no poll
    // would show) is read at once.
    now = Steady::now();
    for (ConnPtr& c : back) {
      c->buf.erase(0, c->taken);
      c->taken = c->scanned = c->headEnd = 0;
      c->deadline = now + options.keepAlive;
      c->want = POLLIN;
      c->ready = true;
      waiting.push_back(std::move(c));
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
      Conn& c = **it;
      Step step = Step::kWait;
      if (c.ready) {
        c.ready = false;
        step = progress(c);
      }
      if (step == Step::kWait && now >= c.deadline) step = Step::kDrop;
      if (step == Step::kWait) {
        ++it;
        continue;
      }
      ConnPtr taken = std::move(*it);
      it = waiting.erase(it);
      if (step == Step::kReady) {
        dispatch(std::move(taken));
      } else {
        if (step == Step::kTooLarge) refuseTooLarge(*taken);
        release(std::move(taken));
      }
    }
    if (acceptNow && n > 0 && fds[1].revents != 0) acceptSome();
  }
  waiting.clear();
  std::lock_guard lock(mu);
  returned.clear();
}

void Gate::Impl::acceptSome() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // Out of files: the longest waiting connection makes room, or the
        // listening socket rests a moment (it would be ready at once).
        if (!makeRoom({})) {
          acceptAgainAt = Steady::now() + milliseconds(100);
        }
      }
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->peer = addressText(sa, c->peerPort);
    if (!setNonBlocking(fd) || !makeRoom(c->peer)) continue;  // closes it
#ifdef SO_NOSIGPIPE
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.tls != nullptr) {
      c->ssl = SSL_new(options.tls);
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) continue;
      SSL_set_accept_state(c->ssl);
      // Idle connections keep no TLS buffers; writes may be partial and
      // retried from a moved buffer, as the library's writer does.
      SSL_set_mode(c->ssl, SSL_MODE_RELEASE_BUFFERS |
                               SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    {
      std::lock_guard lock(mu);
      ++heldCount;
      ++perAddress[c->peer];
    }
    c->deadline = Steady::now() + options.headTimeout;
    waiting.push_back(std::move(c));
  }
}

// Makes room for one more connection from `peer` (any peer when empty):
// drops the longest waiting connection while a limit is reached. False
// when a limit is reached and no waiting connection can go.
bool Gate::Impl::makeRoom(const std::string& peer) {
  for (;;) {
    bool total, own;
    {
      std::lock_guard lock(mu);
      auto it = perAddress.find(peer);
      total = peer.empty() || heldCount >= maxTotal;
      own = !peer.empty() && it != perAddress.end() &&
            it->second >= options.maxPerAddress;
    }
    if (!total && !own) return true;
    auto victim = std::find_if(
        waiting.begin(), waiting.end(),
        [&](const ConnPtr& c) { return total || c->peer == peer; });
    if (victim == waiting.end()) return false;
    ConnPtr c = std::move(*victim);
    waiting.erase(victim);
    release(std::move(c));
    if (peer.empty()) return true;
  }
}

Gate::Impl::Step Gate::Impl::progress(Conn& c) {
  if (c.ssl != nullptr && !c.handshaken) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    if (r != 1) {
      int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return Step::kWait;
      }
      return Step::kDrop;
    }
    c.handshaken = true;
  }
  char chunk[4096];
  for (;;) {
    if (c.headIn()) return Step::kReady;
    if (c.buf.size() >= options.headCap) return Step::kTooLarge;
    size_t room = std::min(sizeof chunk, options.headCap - c.buf.size());
    ssize_t n;
    if (c.ssl != nullptr) {
      ERR_clear_error();
      int r = SSL_read(c.ssl, chunk, static_cast<int>(room));
      if (r <= 0) {
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          c.want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return Step::kWait;
        }
        return Step::kDrop;
      }
      n = r;
    } else {
      n = ::recv(c.fd, chunk, room, 0);
      if (n == 0) return Step::kDrop;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          c.want = POLLIN;
          return Step::kWait;
        }
        return Step::kDrop;
      }
    }
    c.buf.append(chunk, static_cast<size_t>(n));
  }
}

// Best effort: the client may be still sending and never read it.
void Gate::Impl::refuseTooLarge(Conn& c) {
  std::string answer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(options.headTooLarge.size()) + "\r\n\r\n" +
      options.headTooLarge;
  if (c.ssl != nullptr) {
    ERR_clear_error();
    SSL_write(c.ssl, answer.data(), static_cast<int>(answer.size()));
  } else {
    [[maybe_unused]] auto n =
        ::send(c.fd, answer.data(), answer.size(), kSendFlags);
  }
}

void Gate::Impl::dispatch(ConnPtr c) {
  c->dropRanges();
  Conn* raw = c.release();
  pool.enqueue([this, raw] { serve(ConnPtr(raw)); });
}

void Gate::Impl::serve(ConnPtr c) {
  if (stopping.load()) {
    release(std::move(c));
    return;
  }
  ConnStream strm(*this, *c);
  ++c->served;
  bool last = c->served >= options.keepAliveMax;
  bool closed = false;
  bool ok = routes.process_request(strm, last, closed, {});
  if (!ok || closed || last || strm.broken() || stopping.load()) {
    release(std::move(c));
    return;
  }
  std::lock_guard lock(mu);
  returned.push_back(std::move(c));
  poke(wake[1]);
}

void Gate::Impl::release(ConnPtr c) {
  std::lock_guard lock(mu);
  --heldCount;
  auto it = perAddress.find(c->peer);
  if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
}

Gate::Gate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Gate::~Gate() {
  stop();
  for (int fd : {impl_->listenFd, impl_->wake[0], impl_->wake[1],
                 impl_->stopPipe[0], impl_->stopPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::expected<std::unique_ptr<Gate>, std::string> Gate::start(
    Routes& routes, GateOptions options) {
  auto impl = std::make_unique<Impl>(routes, std::move(options));
  Impl& i = *impl;
  const GateOptions& o = i.options;
  // The library writes these into its answers' Keep-Alive header.
  routes.set_keep_alive_timeout(
      std::chrono::ceil<std::chrono::seconds>(o.keepAlive).count());
  routes.set_keep_alive_max_count(static_cast<size_t>(o.keepAliveMax));
  rlimit files{};
  i.maxTotal = o.maxConnections;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    i.maxTotal = static_cast<int>(std::min<rlim_t>(
        static_cast<rlim_t>(i.maxTotal),
        files.rlim_cur > kSpareFiles * 2 ? files.rlim_cur - kSpareFiles
                                         : files.rlim_cur / 2));
  }
  // From here on the destructor closes whatever was opened.
  std::unique_ptr<Gate> gate(new Gate(std::move(impl)));
  if (::pipe(i.wake) != 0 || ::pipe(i.stopPipe) != 0 ||
      !setNonBlocking(i.wake[0]) || !setNonBlocking(i.wake[1]) ||
      !setNonBlocking(i.stopPipe[0]) || !setNonBlocking(i.stopPipe[1])) {
    return std::unexpected(std::string("cannot make a pipe: ") +
                           std::strerror(errno));
  }
  // A numeric address, or a name such as "localhost": its first address.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(o.port);
  if (getaddrinfo(o.host.c_str(), service.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return std::unexpected("cannot listen on " + o.host + ": not an address");
  }
  sockaddr_storage sa{};
  socklen_t len = static_cast<socklen_t>(
      std::min<size_t>(found->ai_addrlen, sizeof sa));
  std::memcpy(&sa, found->ai_addr, len);
  freeaddrinfo(found);
  bool v6 = sa.ss_family == AF_INET6;
  auto failed = [&o](const char* what) {
    return std::unexpected(std::string("cannot listen on ") + o.host +
                           " port " + std::to_string(o.port) + " (" + what +
                           ": " + std::strerror(errno) + ")");
  };
  i.listenFd = ::socket(sa.ss_family, SOCK_STREAM, 0);
  if (i.listenFd < 0) return failed("socket");
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share a port
  // in use instead of failing.
  int yes = 1;
  setsockopt(i.listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (v6) setsockopt(i.listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(i.listenFd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return failed("bind");
  }
  if (::listen(i.listenFd, SOMAXCONN) != 0) return failed("listen");
  if (!setNonBlocking(i.listenFd)) return failed("fcntl");
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (getsockname(i.listenFd, reinterpret_cast<sockaddr*>(&bound),
                  &boundLen) != 0) {
    return failed("getsockname");
  }
  addressText(bound, i.boundPort);
  i.thread = std::thread([&i] { i.run(); });
  return gate;
}

void Gate::stop() {
  Impl& i = *impl_;
  std::lock_guard lock(i.stopMu);
  if (i.stopped) return;
  i.stopped = true;
  i.stopping.store(true);
  if (i.stopPipe[1] >= 0) i.poke(i.stopPipe[1]);
  if (i.wake[1] >= 0) i.poke(i.wake[1]);
  if (i.thread.joinable()) i.thread.join();
  // The workers' waits end with the stop pipe; what they still hold they
  // release as they finish.
  i.pool.shutdown();
}

int Gate::port() const { return impl_->boundPort; }

int Gate::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heldCount;
}

}  // namespace nuvra::httpgate
