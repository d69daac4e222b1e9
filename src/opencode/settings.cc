/*
 * Decides which local endpoint URLs are accepted and where the service settings come from. URL
 * text goes through parseURL, which only splits it; loopbackURL and endpointHostPort then put
 * their own limits on the parts, so a change to the splitter reaches both. Settings take a
 * separate path: localSettings walks the folders from settingsFolders and stops at the first file
 * that readSettingsFile can read and decode. localPassword starts that search only when the
 * environment gives no password.
 */
#include "opencode/settings.h"

#include <arpa/inet.h>

#include <cstdint>

#include "core/files.h"
#include "core/json.h"
#include "core/unicode.h"

namespace nuvra {
namespace {

// An absolute http-like URL split into its parts, as far as the connector
// needs them. Strict: control characters anywhere, a scheme without "//",
// an IPv6 address without brackets and a port with anything but digits all
// fail.
struct parsedURL {
  std::string scheme;  // lower-cased
  bool userInfo = false;
  std::string host;  // without brackets
  bool bracketed = false;
  bool hasPort = false;  // a ":" after the host, even with nothing after it
  std::string port;      // digits only
  std::string path;
  std::string query;
  std::string fragment;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<parsedURL> parseURL(std::string_view text) {
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and be refused as
  // control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  parsedURL u;
  std::size_t colon = text.find(':');
  // The first two tests also guarantee that text[0] exists.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                            : c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  // Cutting the authority off first keeps an "@" or ":" in the path from being read as user
  // information or a port.
  std::size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail =
      authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);

  // The fragment goes before the query, since a "?" after "#" belongs to the fragment: "/a#b?c"
  // has path "/a", fragment "b?c" and no query.
  std::size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  std::size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    u.query = std::string(tail.substr(question + 1));
    tail = tail.substr(0, question);
  }
  u.path = std::string(tail);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userInfo = true;
    authority.remove_prefix(at + 1);
  }

  std::string_view portPart;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    u.bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    // Splits at the first colon, so an unbracketed "::1:4096" leaves ":1:4096" as the port, which
    // fails the digit check below.
    std::size_t c = authority.find(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) {
      u.hasPort = true;
      portPart = authority.substr(c + 1);
    }
  }
  if (!allDigits(portPart)) return std::nullopt;
  u.port = std::string(portPart);
  return u;
}

// The port's value when it is a decimal number from 1 to 65535.
std::optional<int> portNumber(std::string_view digits) {
  if (digits.empty() || !allDigits(digits)) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, five digits keep n at 99999 or less, so the sum cannot overflow an
  // int.
  if (digits.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

// A refused read and undecodable content give the same empty result, which localSettings takes as
// "try the next folder".
std::optional<serviceSettings> readSettingsFile(const std::string& path) {
  PrivateReadOptions opts;
  opts.maxSize = 4096;
  opts.requirePrivate = true;
  auto text = readPrivateFile(path, opts);
  if (!text) return std::nullopt;
  return parseServiceSettings(*text);
}

}  // namespace

bool isLoopbackAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  if (h.find(':') != std::string::npos) {
    unsigned char a[16];
    if (inet_pton(AF_INET6, h.c_str(), a) != 1) return false;
    bool firstTenZero = true;
    for (int i = 0; i < 10; ++i) firstTenZero = firstTenZero && a[i] == 0;
    if (!firstTenZero) return false;
    // IPv4-mapped: ::ffff:127.x.y.z.
    if (a[10] == 0xff && a[11] == 0xff) return a[12] == 127;
    // ::1 itself.
    return a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 &&
           a[14] == 0 && a[15] == 1;
  }
  unsigned char a[4];
  if (inet_pton(AF_INET, h.c_str(), a) != 1) return false;
  return a[0] == 127;
}

std::optional<serviceSettings> parseServiceSettings(std::string_view text) {
  serviceSettings s;
  if (!json::decodeText<serviceSettings>(text, s, decodeServiceSettings,
                                         json::Mode::kWhole)) {
    return std::nullopt;
  }
  return s;
}

std::string loopbackURL(std::string_view raw) {
  auto u = parseURL(trimSpace(raw));
  if (!u || u->scheme != "http") return {};
  // Tests the content of query and fragment, not their presence, so a bare "/?#" is accepted.
  if (u->userInfo || !u->query.empty() || !u->fragment.empty()) return {};
  if (!u->path.empty() && u->path != "/") return {};
  std::string host = u->host;
  // Must precede the address check, which knows literal addresses only.
  if (!u->bracketed && host == "localhost") host = "127.0.0.1";
  // Brackets hold an IPv6 address and nothing else.
  if (u->bracketed && host.find(':') == std::string::npos) return {};
  if (!isLoopbackAddress(host)) return {};
  auto port = portNumber(u->port);
  if (!u->hasPort || !port) return {};
  // The host text is kept as written: "0:0:0:0:0:0:0:1" is not shortened to "::1".
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(*port);
}

std::optional<hostPort> endpointHostPort(std::string_view endpoint) {
  auto u = parseURL(endpoint);
  if (!u || u->host.empty() || u->port.empty()) return std::nullopt;
  if (!u->path.empty() && u->path != "/") return std::nullopt;
  return hostPort{u->host, u->port};
}

// An unknown folder stays as an empty entry, so there are always three and their positions keep
// their meaning.
std::vector<std::string> settingsFolders(const openCodeOptions& options) {
  std::string home = homeDir(options.env).value_or("");
  return {
      options.env("XDG_CONFIG_HOME").value_or(""),
      home.empty() ? std::string() : joinPath({home, ".config"}),
      userConfigDir(options.os, options.env).value_or(""),
  };
}

serviceSettings localSettings(const openCodeOptions& options) {
  for (const auto& folder : settingsFolders(options)) {
    // The empty test comes first because front() needs a character. A relative folder would depend
    // on the working directory.
    if (folder.empty() || folder.front() != '/') continue;
    auto s = readSettingsFile(joinPath(
        {folder, kOpenCodeSettingsFolder, kOpenCodeSettingsFile}));
    // Records are not merged: "{}" in an earlier folder hides a password in a later one.
    if (s) return *s;
  }
  return {};
}

std::string localPassword(const openCodeOptions& options) {
  std::string fromEnv =
      options.env(kOpenCodePasswordEnv).value_or("");
  if (!fromEnv.empty()) return fromEnv;
  return localSettings(options).Password;
}

}  // namespace nuvra
