// The local central: the connector's five endpoints over HTTPS and the phone
// simulator's app API (with its page) over plain HTTP, both on a loopback
// address, sharing one Store in the data folder.
//
// Connector endpoints, under "/mobile-api/accounts/connectors": POST only,
// a JSON object in ("Content-Type: application/json") and a JSON object
// out. "/start" needs no credentials; "/poll", "/heartbeat", "/jobs" and
// "/result" need "Authorization: Bearer <secret>" and the machine's "id"
// in the body, and answer 401 for an unknown secret, a code that expired
// unconfirmed, or a revoked machine. Bad input is a 4xx answer with
// {"error": text}: 400 for a body that is not a JSON object or a member of
// the wrong type or format, 404 for an unknown path or job, 405 for another
// method, 409 for a result that does not fit the job's state, 413 for a
// body over the cap, 415 for another content type.
//
// App API, on the app port: refused with 403 unless the Host header names a
// loopback host (127.0.0.1, localhost, [::1]) with the app port, so that a
// page reached through another name (DNS rebinding) cannot use it; under
// "/api/" also refused when the Origin header names another origin or
// Sec-Fetch-Site says that the request comes from another site, and POSTs
// must carry JSON, which a page of another origin cannot send without a
// preflight that is never granted. Every "/api/" request must carry the
// app token (see appToken), or it is answered 401: any local program or
// user can reach a loopback port. See README.md for its paths.
//
// Connections: both ports are served through httpgate's bounded front (see
// tools/httpgate/gate.h): a request's head is read under a 16 KiB cap and a
// deadline before anything parses it, idle and slow clients hold no worker,
// the connections held are limited, and Range headers are dropped.
//
// Bodies: a request with "Transfer-Encoding" is answered 411 on both ports
// (the body caps hold for a Content-Length only), and one over its cap 413.
//
// Long polls wait for the job's result, the end of their bound, or the
// central's stop, whichever comes first, without polling. At most half of the
// app port's workers wait in long polls at once; a poll past that answers
// at once with the job as it is. The request log
// gets one line per request (time, method, path without its query, status,
// duration); secrets and bodies never appear in it.
//
// A Central is started once and stopped once; its public members are safe
// to call from any thread.
#ifndef NUVRA_TOOLS_DEVCENTRAL_CENTRAL_H_
#define NUVRA_TOOLS_DEVCENTRAL_CENTRAL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tls.h"

namespace nuvra::devcentral {

// The longest accepted body of a connector request (a "/result" carries a
// whole transcript) and of an app API request.
inline constexpr size_t kConnectorBodyCap = 4 << 20;
inline constexpr size_t kAppBodyCap = 256 << 10;

struct CentralOptions {
  // Holds the database, the app token and the TLS material; created (0700)
  // when missing. Refused when it, or a key, token or database file in it,
  // is a link, belongs to another user or is open to group or others; and
  // while another central runs on it.
  std::string dataDir;
  // A certificate (chain) and its private key, PEM files, served on the
  // HTTPS port instead of the server certificate of the central's own
  // authority: for a central that must answer under another name, which
  // that authority may not sign for (a test that plays the real central's
  // host name with a throwaway authority of its own). Both or neither. Each
  // must exist and is refused as the data folder's files are: a link,
  // another user's file, a key open to group or others, a certificate that
  // they may change. With them no authority is made or read, and
  // tls().caCert is empty.
  std::string serverCert;
  std::string serverKey;
  // "127.0.0.1" or "::1".
  std::string host = "127.0.0.1";
  // 0: any free port.
  int httpsPort = 8443;
  int appPort = 8480;
  // How long a pairing code may be confirmed; "expiresIn" is this in whole
  // seconds, rounded up.
  std::chrono::milliseconds codeLifetime{600000};
  // A computer is online while its last heartbeat is younger than this.
  std::chrono::milliseconds onlineWindow{60000};
  // The longest wait a long poll of the app API may ask for.
  std::chrono::milliseconds longPollLimit{25000};
  // Seconds a kept connection may take to send its next request's head
  // before it is closed.
  int keepAliveSeconds = 3;
  // Bounds on what anyone on this computer can make the central do and
  // keep; past a rate or a cap the answer is 429 with Retry-After.
  // "/start" calls in any minute.
  int startsPerMinute = 30;
  // Pairing codes the app API may get wrong in any minute (a code has 32
  // bits; unbounded guessing would find live ones).
  int pairFailuresPerMinute = 10;
  // Jobs that may wait to be handed out to one computer.
  int maxQueuedJobs = 100;
  // Done jobs kept per computer with their results; older ones are dropped.
  int keptResults = 200;
  // Machines that were never paired are dropped this long after "/start"
  // (checked at each "/start").
  std::chrono::milliseconds unpairedKept{3600000};
  // Gets each request's log line (without a line feed); empty: no log.
  std::function<void(const std::string&)> log;
  // Every answer carries a Date header, as a web server's does: this
  // computer's clock plus this offset, so that a central whose clock is
  // off can be played to the connector's clock check.
  std::chrono::seconds clockOffset{0};
};

// Text from outside (a method, a path), made safe for one log line that a
// terminal may show: at most `max` bytes of it, "..." after a longer one.
std::string loggable(std::string_view s, size_t max);

class Central {
 public:
  // Makes the data folder, opens the store, makes the TLS material, binds
  // both ports and starts serving.
  static Result<std::unique_ptr<Central>> start(CentralOptions options);
  // Runs stop().
  ~Central();
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  // Ends the long polls, stops both servers and waits for them; idempotent.
  void stop();

  int httpsPort() const;
  int appPort() const;
  // "https://127.0.0.1:<port>", the origin connectors are built with.
  std::string centralOrigin() const;
  // "http://127.0.0.1:<port>", where the page and the app API are.
  std::string appOrigin() const;
  // The page's address with the app token in its fragment
  // ("http://127.0.0.1:<port>/#t=<token>"): the page sends the token on
  // every app API call, and the fragment never reaches a server or a log.
  std::string pageUrl() const;
  // Drawn at each start; every "/api/" request without
  // "Authorization: Bearer <token>" is answered 401.
  const std::string& appToken() const;
  // Where the token is kept (0600, one line) for scripts of the same user.
  std::string tokenPath() const;
  const TlsFiles& tls() const;
  std::string databasePath() const;

  struct Impl;

 private:
  explicit Central(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::devcentral

#endif  // NUVRA_TOOLS_DEVCENTRAL_CENTRAL_H_
