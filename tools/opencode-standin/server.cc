#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "gate.h"
#include "json_out.h"

namespace nuvra::standin {
namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool authorized(const httplib::Request& req, const std::string& expected) {
  if (expected.empty()) return true;
  std::string header = req.get_header_value("Authorization");
  size_t space = header.find(' ');
  if (space == std::string::npos) return false;
  std::string scheme = header.substr(0, space);
  for (char& c : scheme) c = static_cast<char>(std::tolower(c));
  return scheme == "basic" && header.substr(space + 1) == expected;
}

void answer(httplib::Response& res, const ApiAnswer& a) {
  res.status = a.status;
  res.set_content(a.body, "application/json");
}

void answerError(httplib::Response& res, int status, std::string_view tag,
                 std::string_view text) {
  answer(res, {status, errorBody(tag, text)});
}

void answerUnauthorized(httplib::Response& res) {
  res.set_header("WWW-Authenticate", "Basic realm=\"Secure Area\"");
  answerError(res, 401, "UnauthorizedError", "Authentication required");
}

// The folder a call names, or the server's own working folder, as OpenCode
// takes it when the header is missing.
std::string callDirectory(const httplib::Request& req) {
  std::string dir = req.get_header_value("x-opencode-directory");
  if (!dir.empty()) return dir;
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : "/";
}

// Answers the request when a fault is in force; false otherwise.
bool playFault(Fault fault, httplib::Response& res) {
  switch (fault) {
    case Fault::kUnauthorized:
      answerUnauthorized(res);
      return true;
    case Fault::kGarbage:
      res.status = 200;
      res.set_content("<html>this is not JSON", "text/html");
      return true;
    case Fault::kNone:
    case Fault::kStall:
      break;
  }
  return false;
}

// A query parameter "limit": none when absent; false when malformed.
bool readLimit(const httplib::Request& req, std::optional<int64_t>& limit) {
  if (!req.has_param("limit")) return true;
  std::string text = req.get_param_value("limit");
  if (text.empty() || text.size() > 9) return false;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return false;
  limit = n;
  return true;
}

bool readArchived(const httplib::Request& req, std::optional<bool>& archived) {
  if (!req.has_param("archived")) return true;
  std::string text = req.get_param_value("archived");
  if (text == "true") {
    archived = true;
  } else if (text == "false") {
    archived = false;
  } else {
    return false;
  }
  return true;
}

// POSTs that carry a body must say that it is JSON.
bool jsonBody(const httplib::Request& req, httplib::Response& res) {
  std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/json", 0) != 0) {
    answerError(res, 415, "InvalidRequestError",
                "the body must be application/json");
    return false;
  }
  return true;
}

class RequestLog {
 public:
  explicit RequestLog(const std::string& path) {
    if (!path.empty()) {
      fd_ =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
  }
  ~RequestLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  bool failed(const std::string& path) const {
    return !path.empty() && fd_ < 0;
  }

  void record(const httplib::Request& req, const httplib::Response& res) {
    if (fd_ < 0) return;
    JsonOut out;
    out.beginObject()
        .key("method")
        .str(req.method)
        .key("target")
        .str(req.target)
        .key("path")
        .str(req.path)
        .key("status")
        .num(res.status);
    auto optionalHeader = [&](const char* key, const char* name) {
      out.key(key);
      if (req.has_header(name)) {
        out.str(req.get_header_value(name));
      } else {
        out.null();
      }
    };
    optionalHeader("directory", "x-opencode-directory");
    optionalHeader("contentType", "Content-Type");
    out.key("authorization")
        .boolean(req.has_header("Authorization"))
        .key("body")
        .str(req.body)
        .endObject();
    std::string line = out.text() + "\n";
    std::lock_guard lock(mu_);
    // One write per line, so lines of concurrent requests never mix.
    ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
};

void addRoutes(httplib::Server& svr, Store& store,
               const ServeOptions& options) {
  svr.Get("/api/info", [](const httplib::Request&, httplib::Response& res) {
    JsonOut out;
    out.beginObject()
        .key("version")
        .str("2.0.0-standin")
        .key("pid")
        .num(static_cast<int64_t>(::getpid()))
        .endObject();
    answer(res, {200, out.text()});
  });
  svr.Get("/api/model",
          [&store](const httplib::Request& req, httplib::Response& res) {
            answer(res, store.catalog(callDirectory(req)));
          });
  svr.Get("/api/session",
          [&store](const httplib::Request& req, httplib::Response& res) {
            std::optional<int64_t> limit;
            std::optional<bool> archived;
            if (!readLimit(req, limit) || !readArchived(req, archived)) {
              answerError(res, 400, "InvalidRequestError", "invalid query");
              return;
            }
            answer(res, store.listSessions(limit, archived));
          });
  // Lenient as OpenCode: no Content-Type and no directory header needed.
  svr.Post("/api/session", [&store](const httplib::Request& req,
                                    httplib::Response& res) {
    answer(res, store.createSession(req.body, callDirectory(req)));
  });
  svr.Get(R"(/api/session/([^/]+))",
          [&store](const httplib::Request& req, httplib::Response& res) {
            answer(res, store.getSession(req.matches[1]));
          });
  svr.Get(R"(/api/session/([^/]+)/message)",
          [&store](const httplib::Request& req, httplib::Response& res) {
            std::optional<int64_t> limit;
            if (!readLimit(req, limit)) {
              answerError(res, 400, "InvalidRequestError", "invalid query");
              return;
            }
            answer(res, store.listMessages(req.matches[1], limit));
          });
  svr.Post(R"(/api/session/([^/]+)/prompt)",
           [&store](const httplib::Request& req, httplib::Response& res) {
             if (!jsonBody(req, res)) return;
             answer(res, store.prompt(req.matches[1], req.body));
           });
  svr.Post(R"(/api/session/([^/]+)/interrupt)",
           [&store, noContent = options.interruptNoContent](
               const httplib::Request& req, httplib::Response& res) {
             ApiAnswer a = store.interrupt(req.matches[1]);
             if (noContent && a.status == 200) {
               res.status = 204;
               return;
             }
             answer(res, a);
           });
}

}  // namespace

int serve(const ServeOptions& options, Store& store) {
  // SIGTERM and SIGINT are taken by one thread with sigwait; every other
  // thread, the server's workers included, keeps them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httpgate::Routes svr;
  RequestLog log(options.logPath);
  if (log.failed(options.logPath)) {
    std::fprintf(stderr, "opencode-standin: cannot open the log %s\n",
                 options.logPath.c_str());
    return 1;
  }

  std::mutex mu;
  std::condition_variable changed;
  bool stopRequested = false;
  bool finished = false;
  FaultSwitch faults(options.controlPath, options.fault);

  std::thread stopper([&] {
    int signo = 0;
    sigwait(&stopSignals, &signo);
    {
      std::lock_guard lock(mu);
      if (finished) return;
      stopRequested = true;
    }
    changed.notify_all();
    // Held requests end now, so the server's workers can stop.
    faults.stop();
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, std::chrono::seconds(3),
                          [&] { return finished; })) {
      std::_Exit(0);
    }
  });
  auto finish = [&](int status) {
    bool wake;
    {
      std::lock_guard lock(mu);
      finished = true;
      wake = !stopRequested;
    }
    changed.notify_all();
    if (wake) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return status;
  };

  if (options.startDelayMs > 0) {
    std::unique_lock lock(mu);
    if (changed.wait_for(lock, std::chrono::milliseconds(options.startDelayMs),
                         [&] { return stopRequested; })) {
      lock.unlock();
      return finish(0);
    }
  }

  std::string expected;
  if (!options.password.empty())
    expected = base64("opencode:" + options.password);

  svr.set_payload_max_length(8 << 20);
  svr.set_pre_routing_handler(
      [expected, &faults](const httplib::Request& req, httplib::Response& res) {
        // The library caps a body by its Content-Length only and would read
        // a chunked one whole, however long. The body is never read: the
        // library would take it for more requests on the connection, which
        // it ends only when writing an answer fails, so this answer's
        // provider writes it whole, then reports a failure.
        if (req.has_header("Transfer-Encoding")) {
          auto& r = const_cast<httplib::Request&>(req);
          r.headers.erase("Connection");
          r.set_header("Connection", "close");
          res.status = 411;
          auto body =
              std::make_shared<std::string>(R"({"error":"length required"})");
          res.set_content_provider(
              body->size(), "application/json",
              [body](size_t offset, size_t, httplib::DataSink& sink) {
                sink.write(body->data() + offset, body->size() - offset);
                return false;
              });
          return httplib::Server::HandlerResponse::Handled;
        }
        // A request with neither a length nor chunks has an empty body, but the
        // library would wait for one until its read timeout. It runs this
        // handler before reading the body, on a request object of its own that
        // is not const, so the empty length is made explicit here.
        if (!req.has_header("Content-Length")) {
          const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
        }
        // Tests that must act while a request is held (kill the server in
        // the middle of a job, say) learn it from this line.
        if (faults.current() == Fault::kStall) {
          std::printf("held %s %s\n", req.method.c_str(), req.target.c_str());
          std::fflush(stdout);
        }
        if (playFault(faults.awaitUnstalled(), res)) {
          return httplib::Server::HandlerResponse::Handled;
        }
        if (!authorized(req, expected)) {
          answerUnauthorized(res);
          return httplib::Server::HandlerResponse::Handled;
        }
        // OpenCode picks the project of every API call, the info call and
        // the lenient create aside, from this header.
        bool create = req.method == "POST" && req.path == "/api/session";
        if (req.path.rfind("/api/", 0) == 0 && req.path != "/api/info" &&
            !create && req.get_header_value("x-opencode-directory").empty()) {
          answerError(res, 400, "InvalidRequestError",
                      "missing x-opencode-directory header");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status != 204 &&
        res.status != 411) {
      if (res.status == 404) {
        answerError(res, 404, "NotFoundError", "not found");
      } else {
        answerError(res, res.status, "InvalidRequestError", "bad request");
      }
    }
  });
  // Recorded before the answer goes out (the library's logger runs after
  // it), so a client that waits for each answer finds its calls in order.
  svr.set_post_routing_handler(
      [&log](const httplib::Request& req, httplib::Response& res) {
        log.record(req, res);
      });
  addRoutes(svr, store, options);

  // The gate reads each request's head under a cap and a deadline before
  // the library sees it, and limits the connections held, so that no
  // client can make the stand-in hold much or keep its workers from the
  // connector.
  httpgate::GateOptions g;
  g.host = options.host;
  g.port = options.port;
  auto gate = httpgate::Gate::start(svr, std::move(g));
  if (!gate) {
    std::fprintf(stderr, "opencode-standin: %s\n", gate.error().c_str());
    return finish(1);
  }
  int port = (*gate)->port();
  std::string host = options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = "http://" + host + ":" + std::to_string(port);
  if (options.onListening) options.onListening(url);
  std::printf("opencode server listening on %s\n", url.c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return stopRequested; });
  }
  (*gate)->stop();
  return finish(0);
}

}  // namespace nuvra::standin
