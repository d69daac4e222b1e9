#include "central.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "central/client.h"
#include "central/wire.h"
#include "core/cancel.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/unicode.h"
#include "core/waitable.h"
#include "datadir.h"
#include "embedded.h"
#include "gate.h"
#include "store.h"

namespace nuvra::devcentral {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Set on each request when it arrives (by the pre-routing handler of
// serve); the log reads it to tell how long the answer took.
constexpr const char* kStartHeader = "X-Devcentral-Received-Ns";
constexpr int kWorkerThreads = 16;
// Long polls of the app API that may wait at once; past this a poll
// answers at once with the job as it is, so that idle long polls always
// leave workers for the page's other requests.
constexpr int kLongPollSlots = kWorkerThreads / 2;
// The app token's file in the data folder.
constexpr const char* kTokenFile = "app-token";

int64_t wallMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string isoTime(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string loggable(std::string_view s, size_t max) {
  std::string_view text = s.substr(0, max);
  std::string out;
  for (size_t at = 0; at < text.size();) {
    DecodedRune r = decodeRune(text, at);
    // Every byte of a character that is not printable is shown as \xNN:
    // controls of both sets (the 8-bit CSI, U+009B, moves a terminal's
    // cursor as ESC [ does), format characters that reorder a line, and
    // bytes that are not UTF-8. A backslash is doubled so that an escape
    // in the line always comes from here.
    bool invalid = r.rune == kReplacementChar && r.width == 1;
    if (invalid || !isPrintable(r.rune)) {
      for (size_t i = at; i < at + r.width; ++i) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02X",
                      static_cast<unsigned char>(text[i]));
        out += buf;
      }
    } else if (r.rune == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(at, r.width));
    }
    at += r.width;
  }
  if (s.size() > max) out += "...";
  return out;
}

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  if (::gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

void answerJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

void answerError(httplib::Response& res, int status, std::string_view text) {
  json::Writer w;
  w.beginObject().member("error", text).endObject();
  answerJson(res, status, w.take());
}

// 411 for a body without a length, and the end of the connection: its body
// is never read. The library keeps a connection for another request unless
// writing an answer fails, and it would read the unread body as requests,
// so the answer's provider writes the whole answer, then reports a failure.
void refuseUnsized(httplib::Response& res) {
  res.status = 411;
  auto body = std::make_shared<std::string>(
      R"({"error":"envie o corpo com Content-Length"})");
  res.set_content_provider(
      body->size(), "application/json; charset=utf-8",
      [body](size_t offset, size_t, httplib::DataSink& sink) {
        sink.write(body->data() + offset, body->size() - offset);
        return false;
      });
}

// "application/json", with or without parameters.
bool isJson(const httplib::Request& req) {
  std::string type = lower(req.get_header_value("Content-Type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json";
}

// The request's body when it is one JSON object.
std::optional<json::Value> objectBody(json::Parser& parser,
                                      const httplib::Request& req) {
  auto v = parser.parse(req.body, json::Mode::kWhole);
  if (!v || v->type() != json::Type::kObject) return std::nullopt;
  return *v;
}

enum class Got { kValue, kAbsent, kWrongType };

// A member as a string, a boolean or an integer; null counts as absent.
Got getString(const json::Value& obj, std::string_view name, std::string& out) {
  auto m = obj.member(name);
  if (!m || m->isNull()) return Got::kAbsent;
  auto s = m->getString();
  if (!s) return Got::kWrongType;
  out = std::string(*s);
  return Got::kValue;
}

Got getBool(const json::Value& obj, std::string_view name, bool& out) {
  auto m = obj.member(name);
  if (!m || m->isNull()) return Got::kAbsent;
  auto b = m->getBool();
  if (!b) return Got::kWrongType;
  out = *b;
  return Got::kValue;
}

Got getInt(const json::Value& obj, std::string_view name, int64_t& out) {
  auto m = obj.member(name);
  if (!m || m->isNull()) return Got::kAbsent;
  auto i = m->getInt();
  if (!i) return Got::kWrongType;
  out = *i;
  return Got::kValue;
}

// A machine name as the connector accepts one: 1 to 64 printable
// characters once trimmed.
std::optional<std::string> machineName(std::string_view raw) {
  std::string_view name = trimSpace(raw);
  size_t n = runeCount(name);
  if (n < 1 || n > 64 || !allPrintable(name)) return std::nullopt;
  return std::string(name);
}

// The secret of "Authorization: Bearer <secret>"; empty when the header is
// missing or is not a bearer with a well-formed secret.
std::string bearerSecret(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  size_t space = header.find(' ');
  if (space == std::string::npos ||
      lower(header.substr(0, space)) != "bearer") {
    return {};
  }
  std::string secret = header.substr(header.find_first_not_of(' ', space));
  return validSecret(secret) ? secret : std::string();
}

void writeMachine(json::Writer& w, const Machine& m, int64_t nowMs,
                  milliseconds onlineWindow) {
  auto optional = [&w](std::string_view key, std::optional<int64_t> v) {
    w.key(key);
    if (v) {
      w.value(*v);
    } else {
      w.null();
    }
  };
  bool online = m.heartbeatMs && nowMs - *m.heartbeatMs < onlineWindow.count();
  w.beginObject()
      .member("id", m.id)
      .member("name", m.name)
      .member("platform", m.platform);
  optional("pairedAt", m.pairedMs);
  optional("revokedAt", m.revokedMs);
  optional("lastHeartbeat", m.heartbeatMs);
  w.member("online", online)
      .member("opencode", m.flags.opencode)
      .member("workspace", m.flags.workspace)
      .member("persistentAgent", m.flags.persistentAgent)
      .member("build", m.flags.build)
      .endObject();
}

void writeJobRecord(json::Writer& w, const JobRecord& r) {
  auto optional = [&w](std::string_view key, std::optional<int64_t> v) {
    w.key(key);
    if (v) {
      w.value(*v);
    } else {
      w.null();
    }
  };
  w.beginObject()
      .member("id", r.job.ID)
      .member("computer", r.machineId)
      .member("state", jobStateName(r.state))
      .member("createdAt", r.createdMs);
  optional("deliveredAt", r.deliveredMs);
  optional("takeBy", r.takeByMs);
  optional("finishedAt", r.finishedMs);
  optional("status",
           r.status ? std::optional<int64_t>(*r.status) : std::nullopt);
  w.member("data", r.data).key("job");
  writeWorkJob(w, r.job);
  w.endObject();
}

// A query parameter of milliseconds, up to 9 digits: 0 when absent, none
// when malformed.
std::optional<milliseconds> msParam(const httplib::Request& req,
                                    const char* name) {
  if (!req.has_param(name)) return milliseconds(0);
  std::string text = req.get_param_value(name);
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return milliseconds(n);
}

// The "wait" query parameter, capped.
std::optional<milliseconds> waitParam(const httplib::Request& req,
                                      milliseconds cap) {
  auto wait = msParam(req, "wait");
  if (!wait) return std::nullopt;
  return std::min(*wait, cap);
}

// The "withdraw" query parameter: how long a queued job may wait to be
// handed out, 1 ms to an hour; 0 when absent (no limit), none when
// malformed or out of range.
std::optional<milliseconds> withdrawParam(const httplib::Request& req) {
  if (!req.has_param("withdraw")) return milliseconds(0);
  auto withdraw = msParam(req, "withdraw");
  if (!withdraw || *withdraw < milliseconds(1) ||
      *withdraw > milliseconds(3600000)) {
    return std::nullopt;
  }
  return withdraw;
}

std::string hostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The parts of a path after its leading "/", split at "/".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// At most `limit` events in any minute: a sliding window of their times.
class RateLimit {
 public:
  explicit RateLimit(int limit) : limit_(limit) {}
  // Whether one more event fits now; takes it when `take`.
  bool allow(bool take = true) {
    std::lock_guard lock(mu_);
    auto now = Steady::now();
    while (!times_.empty() && now - times_.front() >= std::chrono::minutes(1)) {
      times_.pop_front();
    }
    if (times_.size() >= static_cast<size_t>(std::max(limit_, 0))) {
      return false;
    }
    if (take) times_.push_back(now);
    return true;
  }
  void record() { allow(true); }

 private:
  const int limit_;
  std::mutex mu_;
  std::deque<Steady::time_point> times_;
};

void answerTooMany(httplib::Response& res, std::string_view text) {
  res.set_header("Retry-After", "60");
  answerError(res, 429, text);
}

}  // namespace

struct Central::Impl {
  explicit Impl(const CentralOptions& o)
      : options(o),
        starts(o.startsPerMinute),
        pairFailures(o.pairFailuresPerMinute) {}

  CentralOptions options;
  RateLimit starts;
  RateLimit pairFailures;
  // Held while the central runs: one central per data folder.
  std::unique_ptr<DataDirLock> lock;
  // Every "/api/" request must carry it ("Authorization: Bearer <token>").
  std::string appToken;
  TlsFiles tls;
  std::string databasePath;
  std::unique_ptr<Store> store;
  // TLS for the HTTPS port.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> sslCtx{nullptr, SSL_CTX_free};
  httpgate::Routes httpsRoutes;
  httpgate::Routes appRoutes;
  std::unique_ptr<httpgate::Gate> httpsGate;
  std::unique_ptr<httpgate::Gate> appGate;
  std::atomic<int> httpsPort{0};
  std::atomic<int> appPort{0};
  // Ends when the central stops; long polls end with it.
  CancelToken stopping;
  std::mutex stopMu;
  bool stopped = false;
  // One log line at a time, whichever server thread writes it.
  std::mutex logMu;

  // Long polls waiting for a job's result, by job id.
  std::mutex watchMu;
  int longPolls = 0;  // waiting now, at most kLongPollSlots
  std::multimap<std::string, Slot<bool>*, std::less<>> watchers;

  Status serve(httpgate::Routes& svr, size_t cap, int port, SSL_CTX* tls,
               std::atomic<int>& bound, std::unique_ptr<httpgate::Gate>& gate,
               void (Impl::*handler)(const httplib::Request&,
                                     httplib::Response&));
  void stop();

  void logRequest(const httplib::Request& req, const httplib::Response& res);

  // The connector's endpoints.
  void connector(const httplib::Request& req, httplib::Response& res);
  void startMachine(const json::Value& body, httplib::Response& res);
  void heartbeat(const std::string& id, const json::Value& body,
                 httplib::Response& res);
  void jobs(const std::string& id, httplib::Response& res);
  void result(const std::string& id, const json::Value& body,
              httplib::Response& res);

  // The page and the app API.
  void appRequest(const httplib::Request& req, httplib::Response& res);
  bool hostAllowed(const httplib::Request& req) const;
  bool originAllowed(const httplib::Request& req) const;
  bool tokenGiven(const httplib::Request& req) const;
  void page(const httplib::Request& req, httplib::Response& res);
  void api(const httplib::Request& req, httplib::Response& res);
  void pair(const json::Value& body, httplib::Response& res);
  void computers(httplib::Response& res);
  void queueJob(std::string_view computer, const httplib::Request& req,
                const json::Value& body, httplib::Response& res);
  void readJob(std::string_view id, const httplib::Request& req,
               httplib::Response& res);
  void revoke(std::string_view computer, httplib::Response& res);

  // The job once done, or as it is when the wait ends first.
  Result<std::optional<JobRecord>> awaitJob(const std::string& id,
                                            milliseconds wait);
  void jobDone(std::string_view id);
  void answerJob(const Result<std::optional<JobRecord>>& rec,
                 httplib::Response& res);
  void answerStoreError(const Error& e, httplib::Response& res);
};

// --- Serving -----------------------------------------------------------------

Status Central::Impl::serve(httpgate::Routes& svr, size_t cap, int port,
                            SSL_CTX* tls, std::atomic<int>& bound,
                            std::unique_ptr<httpgate::Gate>& gate,
                            void (Impl::*handler)(const httplib::Request&,
                                                  httplib::Response&)) {
  svr.set_payload_max_length(cap);
  svr.set_pre_routing_handler(
      [](const httplib::Request& req, httplib::Response& res) {
        // The library hands this handler its own, non-const request before the
        // body is read, so the marks below are made on that request.
        auto& r = const_cast<httplib::Request&>(req);
        r.headers.erase(kStartHeader);
        r.set_header(kStartHeader,
                     std::to_string(Steady::now().time_since_epoch().count()));
        bool hasLength = req.has_header("Content-Length");
        bool chunked = req.has_header("Transfer-Encoding");
        if (chunked) {
          // The library checks its body cap against Content-Length only: a
          // chunked body would be read whole, however long.
          r.headers.erase("Connection");
          r.set_header("Connection", "close");
          refuseUnsized(res);
          return httplib::Server::HandlerResponse::Handled;
        }
        // A request with neither a length nor chunks has an empty body, but the
        // library would wait for one until the connection closes.
        if (!hasLength) {
          r.set_header("Content-Length", "0");
        } else if (req.method == "GET" || req.method == "HEAD" ||
                   req.method == "OPTIONS") {
          // The library never reads the body of these methods; what was sent
          // would be taken for the next request on the connection, so the
          // answer closes it.
          if (req.get_header_value("Content-Length") != "0") {
            r.headers.erase("Connection");
            r.set_header("Connection", "close");
          }
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Answers that the library makes itself (413, 400) get a JSON body too;
    // a 411 has its own.
    if (res.body.empty() && res.status != 411) {
      answerError(res, res.status,
                  res.status == 413   ? "corpo grande demais"
                  : res.status == 404 ? "endereço desconhecido"
                                      : "pedido inválido");
    }
  });
  // Logged before the answer goes out (the library's logger runs after it),
  // so the lines of a client that waits for each answer are in its order.
  svr.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Date", httpDate(std::chrono::system_clock::now() +
                                        options.clockOffset));
        logRequest(req, res);
      });
  auto h = [this, handler](const httplib::Request& req,
                           httplib::Response& res) {
    (this->*handler)(req, res);
  };
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);

  // The gate reads each request's head under a cap and a deadline before
  // the library sees it, and drops the connections that wait longest when
  // too many are held: no client can make the central hold much, nor keep
  // its workers from others.
  httpgate::GateOptions g;
  g.host = options.host;
  g.port = port;
  g.tls = tls;
  g.workers = kWorkerThreads;
  // A connector polls every 2 s; it keeps its connection for many polls.
  g.keepAlive = std::chrono::seconds(options.keepAliveSeconds);
  g.keepAliveMax = 100;
  g.headTooLarge = R"({"error":"cabeçalho grande demais"})";
  auto started = httpgate::Gate::start(svr, std::move(g));
  if (!started) return fail(started.error());
  gate = std::move(*started);
  bound = gate->port();
  return {};
}

void Central::Impl::stop() {
  std::lock_guard lock(stopMu);
  if (stopped) return;
  stopped = true;
  stopping.cancel();
  if (httpsGate) httpsGate->stop();
  if (appGate) appGate->stop();
}

void Central::Impl::logRequest(const httplib::Request& req,
                               const httplib::Response& res) {
  if (!options.log) return;
  std::string took = "-";
  if (req.has_header(kStartHeader)) {
    try {
      Steady::time_point start(
          Steady::duration(std::stoll(req.get_header_value(kStartHeader))));
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    Steady::now() - start)
                    .count();
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(us) / 1000);
      took = buf;
    } catch (const std::exception&) {
    }
  }
  std::string line = isoTime(wallMs()) + " " + loggable(req.method, 16) + " " +
                     loggable(req.path, 200) + " " +
                     std::to_string(res.status) + " " + took;
  std::lock_guard lock(logMu);
  options.log(line);
}

void Central::Impl::answerStoreError(const Error& e, httplib::Response& res) {
  answerError(res, 500, "falha interna da central: " + e.text());
}

// --- The connector's endpoints
// ------------------------------------------------

void Central::Impl::connector(const httplib::Request& req,
                              httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  static constexpr std::string_view kEndpoints[] = {
      "/start", "/poll", "/heartbeat", "/jobs", "/result"};
  std::string_view path = req.path;
  std::string_view endpoint;
  if (path.starts_with(kConnectorsPath)) {
    endpoint = path.substr(kConnectorsPath.size());
  }
  if (std::find(std::begin(kEndpoints), std::end(kEndpoints), endpoint) ==
      std::end(kEndpoints)) {
    answerError(res, 404, "endereço desconhecido");
    return;
  }
  if (req.method != "POST") {
    res.set_header("Allow", "POST");
    answerError(res, 405, "use POST");
    return;
  }
  if (!isJson(req)) {
    answerError(res, 415, "o corpo deve ser application/json");
    return;
  }
  json::Parser parser;
  auto body = objectBody(parser, req);
  if (!body) {
    answerError(res, 400, "o corpo deve ser um objeto JSON");
    return;
  }
  if (endpoint == "/start") {
    if (!starts.allow()) {
      answerTooMany(res, "pedidos de código demais; tente em um minuto");
      return;
    }
    startMachine(*body, res);
    return;
  }

  // Every other endpoint: the machine's secret and its id.
  std::string secret = bearerSecret(req);
  if (secret.empty()) {
    res.set_header("WWW-Authenticate", "Bearer");
    answerError(res, 401, "credenciais ausentes");
    return;
  }
  std::string id;
  if (getString(*body, "id", id) != Got::kValue || !validID(id)) {
    answerError(res, 400, "id inválido");
    return;
  }
  auto access = store->access(id, secret, wallMs());
  if (!access) {
    answerStoreError(access.error(), res);
    return;
  }
  bool pollWhilePending = *access == Access::kPending && endpoint == "/poll";
  if (*access != Access::kPaired && !pollWhilePending) {
    res.set_header("WWW-Authenticate", "Bearer");
    answerError(res, 401,
                *access == Access::kRevoked   ? "máquina revogada"
                : *access == Access::kExpired ? "código expirado"
                : *access == Access::kPending ? "máquina ainda não pareada"
                                              : "credenciais inválidas");
    return;
  }
  if (endpoint == "/poll") {
    json::Writer w;
    w.beginObject().member("paired", *access == Access::kPaired).endObject();
    answerJson(res, 200, w.take());
  } else if (endpoint == "/heartbeat") {
    heartbeat(id, *body, res);
  } else if (endpoint == "/jobs") {
    jobs(id, res);
  } else {
    result(id, *body, res);
  }
}

void Central::Impl::startMachine(const json::Value& body,
                                 httplib::Response& res) {
  std::string rawName, platform;
  if (getString(body, "name", rawName) != Got::kValue) {
    answerError(res, 400, "name ausente ou inválido");
    return;
  }
  auto name = machineName(rawName);
  if (!name) {
    answerError(res, 400, "o nome deve ter de 1 a 64 caracteres visíveis");
    return;
  }
  if (getString(body, "platform", platform) != Got::kValue ||
      platform.empty() || platform.size() > 32 || !allPrintable(platform)) {
    answerError(res, 400, "platform ausente ou inválido");
    return;
  }
  int64_t now = wallMs();
  if (auto purged = store->purgeUnpaired(now - options.unpairedKept.count());
      !purged) {
    answerStoreError(purged.error(), res);
    return;
  }
  auto m = store->startMachine(*name, platform, now, options.codeLifetime);
  if (!m) {
    answerStoreError(m.error(), res);
    return;
  }
  // Whole seconds, rounded up, within what the connector accepts.
  int64_t seconds = (options.codeLifetime.count() + 999) / 1000;
  seconds = std::clamp<int64_t>(seconds, 1, 600);
  json::Writer w;
  w.beginObject()
      .member("id", m->id)
      .member("secret", m->secret)
      .member("code", m->code)
      .member("expiresIn", seconds)
      .endObject();
  answerJson(res, 200, w.take());
}

void Central::Impl::heartbeat(const std::string& id, const json::Value& body,
                              httplib::Response& res) {
  Flags flags;
  struct {
    const char* name;
    bool* field;
  } members[] = {{"opencode", &flags.opencode},
                 {"workspace", &flags.workspace},
                 {"persistentAgent", &flags.persistentAgent},
                 {"build", &flags.build}};
  for (auto& m : members) {
    if (getBool(body, m.name, *m.field) == Got::kWrongType) {
      answerError(res, 400, std::string(m.name) + " deve ser booleano");
      return;
    }
  }
  if (auto st = store->heartbeat(id, flags, wallMs()); !st) {
    answerStoreError(st.error(), res);
    return;
  }
  answerJson(res, 200, "{}");
}

void Central::Impl::jobs(const std::string& id, httplib::Response& res) {
  auto job = store->takeJob(id, wallMs());
  if (!job) {
    answerStoreError(job.error(), res);
    return;
  }
  json::Writer w;
  w.beginObject().key("job");
  if (*job) {
    writeWorkJob(w, **job);
  } else {
    w.null();
  }
  w.endObject();
  answerJson(res, 200, w.take());
}

void Central::Impl::result(const std::string& id, const json::Value& body,
                           httplib::Response& res) {
  std::string job;
  if (getString(body, "job", job) != Got::kValue || !validID(job)) {
    answerError(res, 400, "job inválido");
    return;
  }
  int64_t status = 0;
  if (getInt(body, "status", status) != Got::kValue || status < 100 ||
      status > 599) {
    answerError(res, 400, "status inválido");
    return;
  }
  json::RawValue data;
  if (auto v = body.member("data")) data = v->raw();
  auto posted =
      store->postResult(id, job, static_cast<int>(status), data, wallMs());
  if (!posted) {
    answerStoreError(posted.error(), res);
    return;
  }
  switch (*posted) {
    case Posted::kUnknownJob:
      answerError(res, 404, "job desconhecido");
      return;
    case Posted::kNotDelivered:
      answerError(res, 409, "job ainda não entregue");
      return;
    case Posted::kAlreadyDone:
      answerError(res, 409, "job já respondido");
      return;
    case Posted::kStored:
      break;
  }
  jobDone(job);
  if (auto pruned = store->pruneDone(id, options.keptResults, wallMs());
      !pruned) {
    answerStoreError(pruned.error(), res);
    return;
  }
  answerJson(res, 200, "{}");
}

// --- The page and the app API
// --------------------------------------------------

bool Central::Impl::hostAllowed(const httplib::Request& req) const {
  std::string host = lower(req.get_header_value("Host"));
  std::string port = std::to_string(appPort.load());
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == std::string(name) + ":" + port) return true;
    if (port == "80" && host == name) return true;
  }
  return false;
}

bool Central::Impl::originAllowed(const httplib::Request& req) const {
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = lower(req.get_header_value("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return false;
  }
  if (!req.has_header("Origin")) return true;
  std::string origin = lower(req.get_header_value("Origin"));
  std::string port = std::to_string(appPort.load());
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (origin == "http://" + std::string(name) + ":" + port) return true;
    if (port == "80" && origin == "http://" + std::string(name)) return true;
  }
  return false;
}

bool Central::Impl::tokenGiven(const httplib::Request& req) const {
  std::string header = req.get_header_value("Authorization");
  size_t space = header.find(' ');
  if (space == std::string::npos ||
      lower(header.substr(0, space)) != "bearer") {
    return false;
  }
  std::string_view given = std::string_view(header).substr(space + 1);
  return given.size() == appToken.size() &&
         CRYPTO_memcmp(given.data(), appToken.data(), appToken.size()) == 0;
}

void Central::Impl::appRequest(const httplib::Request& req,
                               httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  if (!hostAllowed(req)) {
    answerError(res, 403,
                "Endereço recusado. Abra o simulador em http://127.0.0.1:" +
                    std::to_string(appPort.load()) + "/.");
    return;
  }
  if (req.path.starts_with("/api/")) {
    api(req, res);
  } else {
    page(req, res);
  }
}

void Central::Impl::page(const httplib::Request& req, httplib::Response& res) {
  struct File {
    const char* path;
    const std::string_view* text;
    const char* type;
  } static const kFiles[] = {
      {"/", &kIndexHtml, "text/html; charset=utf-8"},
      {"/index.html", &kIndexHtml, "text/html; charset=utf-8"},
      {"/app.js", &kAppJs, "text/javascript; charset=utf-8"},
      {"/app.css", &kAppCss, "text/css; charset=utf-8"},
  };
  const File* file = nullptr;
  for (const File& f : kFiles) {
    if (req.path == f.path) file = &f;
  }
  if (file == nullptr && req.path == "/favicon.ico") {
    res.status = 204;  // no icon, and no error in the browser's console
    return;
  }
  if (file == nullptr) {
    answerError(res, 404, "Página não encontrada.");
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    answerError(res, 405, "Use GET.");
    return;
  }
  // Scripts and styles come only from this server, and no other page may
  // frame this one to steer its buttons.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; frame-ancestors 'none'; base-uri "
                 "'none'; form-action 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.status = 200;
  res.set_content(std::string(*file->text), file->type);
}

void Central::Impl::api(const httplib::Request& req, httplib::Response& res) {
  if (!originAllowed(req)) {
    answerError(res, 403, "Pedido de outra origem recusado.");
    return;
  }
  if (!tokenGiven(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    answerError(res, 401,
                "Abra o simulador pelo endereço completo que a central "
                "mostrou ao iniciar.");
    return;
  }
  std::vector<std::string_view> parts = segments(req.path);  // "api", ...
  bool post = req.method == "POST";
  bool get = req.method == "GET" || req.method == "HEAD";
  auto wrongMethod = [&res](const char* allow) {
    res.set_header("Allow", allow);
    answerError(res, 405, std::string("Use ") + allow + ".");
  };
  auto jsonBody = [&](json::Parser& parser) -> std::optional<json::Value> {
    if (!isJson(req)) {
      answerError(res, 415, "Envie o corpo como application/json.");
      return std::nullopt;
    }
    auto body = objectBody(parser, req);
    if (!body) answerError(res, 400, "O corpo deve ser um objeto JSON.");
    return body;
  };
  json::Parser parser;

  if (parts.size() == 2 && parts[1] == "pair") {
    if (!post) return wrongMethod("POST");
    if (auto body = jsonBody(parser)) pair(*body, res);
    return;
  }
  if (parts.size() == 2 && parts[1] == "computers") {
    if (!get) return wrongMethod("GET");
    computers(res);
    return;
  }
  if (parts.size() == 4 && parts[1] == "computers" &&
      (parts[3] == "jobs" || parts[3] == "revoke")) {
    if (!post) return wrongMethod("POST");
    auto body = jsonBody(parser);
    if (!body) return;
    if (parts[3] == "jobs") {
      queueJob(parts[2], req, *body, res);
    } else {
      revoke(parts[2], res);
    }
    return;
  }
  if (parts.size() == 3 && parts[1] == "jobs") {
    if (!get) return wrongMethod("GET");
    readJob(parts[2], req, res);
    return;
  }
  answerError(res, 404, "Endereço desconhecido.");
}

void Central::Impl::pair(const json::Value& body, httplib::Response& res) {
  std::string rawCode, rawName;
  if (getString(body, "code", rawCode) != Got::kValue) {
    answerError(res, 400, "Informe o código mostrado no computador.");
    return;
  }
  // Typed by a person: spaces around it and lower-case letters are fine.
  std::string code(trimSpace(rawCode));
  for (char& c : code)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!validCode(code)) {
    answerError(res, 400, "Código inválido. Use o formato XXXX-XXXX.");
    return;
  }
  Got gotName = getString(body, "name", rawName);
  if (gotName == Got::kWrongType) {
    answerError(res, 400, "Use um nome de 1 a 64 caracteres.");
    return;
  }
  std::string name;
  if (!trimSpace(rawName).empty()) {
    auto checked = machineName(rawName);
    if (!checked) {
      answerError(res, 400, "Use um nome de 1 a 64 caracteres.");
      return;
    }
    name = *checked;
  }
  // Checked before the code, so that a guesser learns nothing past the
  // limit.
  if (!pairFailures.allow(false)) {
    answerTooMany(res,
                  "Códigos errados demais. Espere um minuto e tente de novo.");
    return;
  }
  int64_t now = wallMs();
  auto confirmed = store->confirm(code, name, now);
  if (!confirmed) {
    answerStoreError(confirmed.error(), res);
    return;
  }
  if (confirmed->first != Confirm::kConfirmed) pairFailures.record();
  switch (confirmed->first) {
    case Confirm::kUnknownCode:
      answerError(res, 404,
                  "Código não encontrado. Confira o código no computador.");
      return;
    case Confirm::kExpired:
      answerError(res, 410,
                  "Código expirado. Execute o conector novamente para gerar "
                  "outro.");
      return;
    case Confirm::kUsed:
      answerError(res, 409, "Este código já foi usado.");
      return;
    case Confirm::kConfirmed:
      break;
  }
  json::Writer w;
  writeMachine(w, *confirmed->second, now, options.onlineWindow);
  answerJson(res, 200, w.take());
}

void Central::Impl::computers(httplib::Response& res) {
  auto list = store->pairedMachines();
  if (!list) {
    answerStoreError(list.error(), res);
    return;
  }
  int64_t now = wallMs();
  // Online computers first, then the most recently seen: the one a person
  // just started is on top, whatever ran here before.
  auto online = [&](const Machine& m) {
    return m.heartbeatMs && now - *m.heartbeatMs < options.onlineWindow.count();
  };
  std::stable_sort(
      list->begin(), list->end(), [&](const Machine& a, const Machine& b) {
        bool oa = online(a), ob = online(b);
        if (oa != ob) return oa;
        int64_t sa = a.heartbeatMs.value_or(a.pairedMs.value_or(0));
        int64_t sb = b.heartbeatMs.value_or(b.pairedMs.value_or(0));
        return sa > sb;
      });
  json::Writer w;
  w.beginObject().key("computers").beginArray();
  for (const Machine& m : *list) writeMachine(w, m, now, options.onlineWindow);
  w.endArray().endObject();
  answerJson(res, 200, w.take());
}

void Central::Impl::queueJob(std::string_view computer,
                             const httplib::Request& req,
                             const json::Value& body, httplib::Response& res) {
  auto wait = waitParam(req, options.longPollLimit);
  if (!wait) {
    answerError(res, 400, "wait deve ser um número de milissegundos.");
    return;
  }
  auto withdraw = withdrawParam(req);
  if (!withdraw) {
    answerError(res, 400,
                "withdraw deve ser um número de milissegundos, de 1 a "
                "3600000.");
    return;
  }
  workJob job;
  if (auto st = decodeWorkJob(body, job); !st) {
    answerError(res, 400, "Pedido inválido: " + st.error().text());
    return;
  }
  job.ID = std::string(32, '0');  // the store draws the real one
  struct {
    const char* name;
    const std::string* value;
    size_t max;
  } limits[] = {{"work", &job.Work, 64},
                {"sid", &job.SID, 256},
                {"agent", &job.Agent, 64},
                {"key", &job.Key, 256},
                {"target", &job.Target, 256}};
  for (const auto& l : limits) {
    if (l.value->size() > l.max) {
      answerError(res, 400,
                  std::string("Pedido inválido: ") + l.name + " longo demais.");
      return;
    }
  }
  if (job.Work.empty()) {
    answerError(res, 400, "Pedido inválido: informe work.");
    return;
  }
  // The connector reads at most kReplyCap bytes of the "/jobs" answer; a
  // longer job would be handed out and never run.
  if (encodeWorkJob(job).size() + std::string_view(R"({"job":})").size() >
      kReplyCap) {
    answerError(res, 413, "Pedido grande demais para o conector.");
    return;
  }
  // A computer that is offline would leave the job waiting with nobody to
  // take it.
  auto machine = store->pairedMachine(computer);
  if (!machine) {
    answerStoreError(machine.error(), res);
    return;
  }
  if (!*machine) {
    answerError(res, 404, "Computador não encontrado.");
    return;
  }
  int64_t now = wallMs();
  const auto& seen = (*machine)->heartbeatMs;
  if (!seen || now - *seen >= options.onlineWindow.count()) {
    answerError(res, 409,
                "O computador está offline. Abra o conector nele e tente de "
                "novo.");
    return;
  }
  auto waiting = store->queuedJobs(computer, now);
  if (!waiting) {
    answerStoreError(waiting.error(), res);
    return;
  }
  if (*waiting >= options.maxQueuedJobs) {
    answerTooMany(res,
                  "Há pedidos demais esperando por este computador. Espere "
                  "que ele os receba.");
    return;
  }
  std::optional<int64_t> takeBy;
  if (withdraw->count() > 0) takeBy = now + withdraw->count();
  auto queued = store->queueJob(computer, std::move(job), now, takeBy);
  if (!queued) {
    answerStoreError(queued.error(), res);
    return;
  }
  if (!*queued) {
    answerError(res, 404, "Computador não encontrado.");
    return;
  }
  if (wait->count() > 0) {
    answerJob(awaitJob((*queued)->job.ID, *wait), res);
    return;
  }
  answerJob(std::move(queued), res);
}

void Central::Impl::readJob(std::string_view id, const httplib::Request& req,
                            httplib::Response& res) {
  auto wait = waitParam(req, options.longPollLimit);
  if (!wait) {
    answerError(res, 400, "wait deve ser um número de milissegundos.");
    return;
  }
  if (!validID(id)) {
    answerError(res, 404, "Pedido não encontrado.");
    return;
  }
  answerJob(awaitJob(std::string(id), *wait), res);
}

void Central::Impl::answerJob(const Result<std::optional<JobRecord>>& rec,
                              httplib::Response& res) {
  if (!rec) {
    answerStoreError(rec.error(), res);
    return;
  }
  if (!*rec) {
    answerError(res, 404, "Pedido não encontrado.");
    return;
  }
  json::Writer w;
  writeJobRecord(w, **rec);
  answerJson(res, 200, w.take());
}

void Central::Impl::revoke(std::string_view computer, httplib::Response& res) {
  int64_t now = wallMs();
  auto m = store->revoke(computer, now);
  if (!m) {
    answerStoreError(m.error(), res);
    return;
  }
  if (!*m) {
    answerError(res, 404, "Computador não encontrado.");
    return;
  }
  json::Writer w;
  writeMachine(w, **m, now, options.onlineWindow);
  answerJson(res, 200, w.take());
}

Result<std::optional<JobRecord>> Central::Impl::awaitJob(const std::string& id,
                                                         milliseconds wait) {
  // Registered before the first read, so a result that arrives between the
  // read and the wait still wakes this poll.
  Slot<bool> done;
  {
    std::lock_guard lock(watchMu);
    if (longPolls >= kLongPollSlots) return store->job(id, wallMs());
    ++longPolls;
    watchers.emplace(id, &done);
  }
  struct Unwatch {
    Impl* impl;
    Slot<bool>* slot;
    ~Unwatch() {
      std::lock_guard lock(impl->watchMu);
      --impl->longPolls;
      for (auto it = impl->watchers.begin(); it != impl->watchers.end(); ++it) {
        if (it->second == slot) {
          impl->watchers.erase(it);
          break;
        }
      }
    }
  } unwatch{this, &done};

  auto until = Steady::now() + wait;
  for (;;) {
    int64_t now = wallMs();
    auto rec = store->job(id, now);
    if (!rec || !*rec || (*rec)->state == JobState::kDone ||
        (*rec)->state == JobState::kWithdrawn || Steady::now() >= until) {
      return rec;
    }
    // A queued job is withdrawn at its take-by time: wake then to say so.
    auto wake = until;
    if ((*rec)->state == JobState::kQueued && (*rec)->takeByMs) {
      wake = std::min(wake, Steady::now() + milliseconds(std::max<int64_t>(
                                                  *(*rec)->takeByMs - now, 0)));
    }
    if (waitFirst({&done, &stopping}, wake) == 1) {
      return store->job(id, wallMs());
    }
    done.poll();
  }
}

void Central::Impl::jobDone(std::string_view id) {
  std::lock_guard lock(watchMu);
  auto [from, to] = watchers.equal_range(id);
  for (auto it = from; it != to; ++it) it->second->offer(true);
}

// --- Central
// ------------------------------------------------------------------

Central::Central(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Central::~Central() { stop(); }

namespace {

// The certificate and key the HTTPS port serves: those the options name,
// checked as the data folder's own files are, or else the authority's
// server certificate from the data folder.
Result<TlsFiles> servedTls(const CentralOptions& options) {
  if (options.serverCert.empty() && options.serverKey.empty()) {
    return ensureTls(options.dataDir);
  }
  if (options.serverCert.empty() || options.serverKey.empty()) {
    return fail("a server certificate needs its key, and a key its certificate");
  }
  struct Given {
    const std::string& path;
    FileAccess access;
  } const kGiven[] = {{options.serverCert, FileAccess::kReadable},
                      {options.serverKey, FileAccess::kPrivate}};
  for (const Given& g : kGiven) {
    // checkDataFile lets a missing file pass: the data folder makes its
    // own, but a given one must be there.
    if (::access(g.path.c_str(), F_OK) != 0) {
      return fail(fileError(errno, "open", g.path));
    }
    if (auto st = checkDataFile(g.path, g.access); !st) return fail(st.error());
  }
  TlsFiles files;
  files.serverCert = options.serverCert;
  files.serverKey = options.serverKey;
  return files;
}

}  // namespace

Result<std::unique_ptr<Central>> Central::start(CentralOptions options) {
  if (options.host != "127.0.0.1" && options.host != "::1") {
    return fail("the central listens only on 127.0.0.1 or ::1");
  }
  auto impl = std::make_unique<Impl>(options);
  const std::string& dir = impl->options.dataDir;
  if (auto st = ensureDataDir(dir); !st) return fail(st.error());
  // Before any file is made, so that two centrals never mix them.
  auto lock = DataDirLock::take(dir);
  if (!lock) return fail(lock.error());
  impl->lock = std::move(*lock);
  impl->databasePath = joinPath({dir, "central.db"});
  struct Checked {
    const char* name;
    FileAccess access;
  } const kChecked[] = {
      {"central.db", FileAccess::kPrivate},
      {"central.db-wal", FileAccess::kPrivate},
      {"central.db-shm", FileAccess::kPrivate},
      {"ca-key.pem", FileAccess::kPrivate},
      {"server-key.pem", FileAccess::kPrivate},
      {"ca.pem", FileAccess::kReadable},
      {"server.pem", FileAccess::kReadable},
      {kTokenFile, FileAccess::kPrivate},
  };
  for (const Checked& c : kChecked) {
    if (auto st = checkDataFile(joinPath({dir, c.name}), c.access); !st) {
      return fail(st.error());
    }
  }
  auto tls = servedTls(impl->options);
  if (!tls) return fail(tls.error());
  impl->tls = std::move(*tls);
  // A fresh token at each start, readable only by this user: whoever holds
  // it may drive every paired computer.
  auto bytes = randomBytes(32);
  if (!bytes) return fail(bytes.error());
  impl->appToken = base64Url(*bytes);
  if (auto st = atomicWriteFile(joinPath({dir, kTokenFile}), 0600,
                                impl->appToken + "\n");
      !st) {
    return fail(st.error());
  }
  auto store = Store::open(impl->databasePath);
  if (!store) return fail(store.error());
  impl->store = std::move(*store);

  const TlsFiles& files = impl->tls;
  impl->sslCtx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = impl->sslCtx.get();
  if (ctx == nullptr ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, files.serverCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, files.serverKey.c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("cannot load the server certificate " + files.serverCert);
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  // From here on the destructor stops whatever was started.
  std::unique_ptr<Central> central(new Central(std::move(impl)));
  Impl& i = *central->impl_;
  if (auto st = i.serve(i.httpsRoutes, kConnectorBodyCap, i.options.httpsPort,
                        i.sslCtx.get(), i.httpsPort, i.httpsGate,
                        &Impl::connector);
      !st) {
    return fail(st.error());
  }
  if (auto st = i.serve(i.appRoutes, kAppBodyCap, i.options.appPort, nullptr,
                        i.appPort, i.appGate, &Impl::appRequest);
      !st) {
    return fail(st.error());
  }
  return central;
}

void Central::stop() { impl_->stop(); }

int Central::httpsPort() const { return impl_->httpsPort.load(); }
int Central::appPort() const { return impl_->appPort.load(); }

std::string Central::centralOrigin() const {
  return "https://" + hostForUrl(impl_->options.host) + ":" +
         std::to_string(httpsPort());
}

std::string Central::appOrigin() const {
  return "http://" + hostForUrl(impl_->options.host) + ":" +
         std::to_string(appPort());
}

std::string Central::pageUrl() const {
  return appOrigin() + "/#t=" + impl_->appToken;
}

const std::string& Central::appToken() const { return impl_->appToken; }

std::string Central::tokenPath() const {
  return joinPath({impl_->options.dataDir, kTokenFile});
}

const TlsFiles& Central::tls() const { return impl_->tls; }
std::string Central::databasePath() const { return impl_->databasePath; }

}  // namespace nuvra::devcentral
