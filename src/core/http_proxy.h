// Which proxy the HTTP client's libcurl takes from the environment for an
// address, so that a diagnosis can name it and try it on its own. The rules
// are libcurl's: for https, "https_proxy", then "HTTPS_PROXY", then
// "all_proxy" and "ALL_PROXY"; for http only "http_proxy" before those two;
// an empty value counts as unset; "no_proxy" (else "NO_PROXY") lists hosts,
// comma or space separated, that go direct: "*" for all, a name for itself
// and every name below it (a leading dot is ignored), an address for
// itself. Pure functions of their arguments.
#ifndef NUVRA_CORE_HTTP_PROXY_H_
#define NUVRA_CORE_HTTP_PROXY_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/platform.h"

namespace nuvra::http {

// The scheme, host and port of an address; the scheme's port when none is
// given, and "http" for an address without a scheme (as libcurl reads a
// proxy). Square brackets of an IPv6 address are not part of host.
struct Endpoint {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<Endpoint> splitAddress(std::string_view url);

struct ProxySetting {
  std::string variable;  // the environment variable it came from
  std::string url;       // its value as given
};

// The proxy in force for url under env; none when no variable applies or
// no_proxy exempts the host.
std::optional<ProxySetting> proxyInForce(std::string_view url,
                                         const EnvLookup& env);

}  // namespace nuvra::http

#endif  // NUVRA_CORE_HTTP_PROXY_H_
