// The connector's client for the central.
//
// Every exchange with the central is one HTTPS POST that carries a JSON
// object and is answered by one JSON object. `cloud` is the HTTP client for
// it, created once at start: the central's origin and CA bundle from the
// build settings, proxies from the standard environment variables, open
// connections reused between exchanges, redirects never followed, no
// cookies, and an overall limit of 12 s per exchange. `send` performs one
// exchange and decodes the answer into a fresh `reply`.
//
// Errors of send: a transport failure as the HTTP client gives it
// (http::errTimeout for the 12 s limit, http::errTransport, or the token's
// errCancelled / errDeadline); a requestError for any status but 200, 401
// included (isRevoked tells); a JSON error (json::errSyntax, json::errType)
// when a 200 answer does not decode. send neither retries nor logs.
//
// A cloud is safe for use from several tasks; send keeps no state of its own.
#ifndef NUVRA_CENTRAL_CLIENT_H_
#define NUVRA_CENTRAL_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "central/wire.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace nuvra {

// The fixed path under the central's origin; endpoint paths follow it.
inline constexpr std::string_view kConnectorsPath =
    "/mobile-api/accounts/connectors";
// At most this many bytes of an answer are read.
inline constexpr std::size_t kReplyCap = 100000;
inline constexpr std::string_view kUserAgent = "Nuvra-Connector/0.1";

struct cloudOptions {
  // "https://host[:port]", no trailing slash.
  std::string origin;
  // A PEM bundle trusted instead of the system store; empty: system store.
  std::string caFile;
  std::chrono::milliseconds timeout{12000};

  // The build's settings: its origin and CA bundle, 12 s.
  static cloudOptions fromBuild();
};

class cloud {
 public:
  explicit cloud(cloudOptions options = cloudOptions::fromBuild());

  // The endpoint's address: origin, the connectors path, then path.
  std::string endpoint(std::string_view path) const;

  // One exchange: POSTs body (encoded compact, keys in ascending order) to
  // endpoint(path), with "Authorization: Bearer <bearer>" when bearer is not
  // empty. On status 200 the first JSON value within the first kReplyCap
  // bytes is decoded into a fresh reply; any other status is a requestError
  // and the answer's body is not read. The reply that comes with an error
  // does not exist: callers get only the error.
  Result<reply> send(const CancelToken& ctx, std::string_view path,
                     const json::Map& body, std::string_view bearer) const;

 private:
  std::string base_;
  http::Client client_;
};

}  // namespace nuvra

#endif  // NUVRA_CENTRAL_CLIENT_H_
