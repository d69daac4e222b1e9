#include "core/http_proxy.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

namespace nuvra::http {
namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether one no_proxy entry exempts host (both in lower case).
bool exempts(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Endpoint> splitAddress(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(),
                                                        &curl_url_cleanup);
  std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<Endpoint> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) ==
          CURLUE_OK) {
    Endpoint e;
    e.scheme = lowerAscii(scheme);
    e.host = host;
    if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') {
      e.host = e.host.substr(1, e.host.size() - 2);
    }
    e.port = std::atoi(port);
    out = std::move(e);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

std::optional<ProxySetting> proxyInForce(std::string_view url,
                                         const EnvLookup& env) {
  std::optional<Endpoint> target = splitAddress(url);
  if (!target) return std::nullopt;
  std::optional<std::string> noProxy = nonEmpty(env, "no_proxy");
  if (!noProxy) noProxy = nonEmpty(env, "NO_PROXY");
  if (noProxy) {
    std::string host = lowerAscii(target->host);
    std::string list = lowerAscii(*noProxy);
    std::size_t at = 0;
    while (at <= list.size()) {
      std::size_t end = list.find_first_of(", ", at);
      if (end == std::string::npos) end = list.size();
      if (exempts(std::string_view(list).substr(at, end - at), host)) {
        return std::nullopt;
      }
      at = end + 1;
    }
  }
  std::string own = target->scheme + "_proxy";
  std::string ownUpper = lowerAscii(own);
  for (char& c : ownUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> names = {own};
  // libcurl reads only the lower-case http_proxy: the upper-case one can be
  // set by a web server's CGI environment from a request's header.
  if (target->scheme != "http") names.push_back(ownUpper);
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const std::string& name : names) {
    if (auto v = nonEmpty(env, name.c_str())) return ProxySetting{name, *v};
  }
  return std::nullopt;
}

}  // namespace nuvra::http
