// A bounded front for a cpp-httplib server: the listening socket, TLS and
// the reading of every request's head are done here, so that what one client
// can make the server hold and for how long is bounded before the library
// parses anything. The library's own reader grows a header line without
// limit and holds a worker for each connection from its first byte; here a
// connection reaches a worker only once its whole head (request line and
// headers, at most GateOptions::headCap bytes) has arrived within
// GateOptions::headTimeout, and it goes back to the gate between requests.
//
// One thread polls the listening socket and every connection that waits
// for a head; a pool of workers runs the library's request processing on
// the connections whose head is in. Past the limit of connections in total
// or from one address, the connection that has waited longest for its head
// is dropped to make room, so that a flood of idle connections delays
// nobody who sends a request at once. A head over the cap is answered 431
// and the connection closed. Range headers are taken out of every head: no
// answer of these servers is served in parts.
//
// A Gate is started once and stopped once (its destructor stops it); its
// members are safe to call from any thread. The Routes it serves and the
// TLS context must outlive it.
#ifndef NUVRA_TOOLS_HTTPGATE_GATE_H_
#define NUVRA_TOOLS_HTTPGATE_GATE_H_

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace nuvra::httpgate {

// A cpp-httplib server whose handlers are set as usual, served by a Gate
// instead of the library's own listening loop.
class Routes : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

struct GateOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The longest request head (request line and headers together).
  size_t headCap = 16 << 10;
  // How long a new connection may take to deliver its first request's
  // whole head, the TLS handshake included.
  std::chrono::milliseconds headTimeout{5000};
  // How long a kept connection may take to deliver the next request's head.
  std::chrono::milliseconds keepAlive{5000};
  // Requests answered on one connection before it is closed.
  int keepAliveMax = 100;
  // Once the head is in: how long reading the body may take in all, and
  // how long each write may wait for the client to read.
  std::chrono::milliseconds bodyTimeout{30000};
  std::chrono::milliseconds writeTimeout{5000};
  // Connections held at once (waiting for a head or being served), in all
  // and from one address; the total is lowered to fit the process's limit
  // of open files.
  int maxConnections = 1024;
  int maxPerAddress = 512;
  int workers = 16;
  // Serves TLS with this context when set; plain HTTP otherwise.
  SSL_CTX* tls = nullptr;
  // The body of the 431 answer to a head over the cap (JSON).
  std::string headTooLarge = R"({"error":"request head too large"})";
};

class Gate {
 public:
  // Binds host:port and starts serving `routes`. The error is a sentence
  // for the user.
  static std::expected<std::unique_ptr<Gate>, std::string> start(
      Routes& routes, GateOptions options);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Closes the listening socket and every connection, ends the reads and
  // writes under way, and waits for the workers' requests to end;
  // idempotent.
  void stop();
  int port() const;
  // Connections held now: waiting for a head or being served.
  int held() const;

  struct Impl;

 private:
  explicit Gate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::httpgate

#endif  // NUVRA_TOOLS_HTTPGATE_GATE_H_
