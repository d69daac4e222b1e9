// OpenCode's service settings and the local server's address.
//
// localSettings reads OpenCode's settings file from the first configuration
// folder that holds one that counts; localPassword prefers the environment;
// loopbackURL accepts a plain HTTP URL on a loopback address and normalises
// it. Nothing here reports an error: a file that does not count is passed
// over, a refused URL is the empty text. No state; safe on any task.
#ifndef NUVRA_OPENCODE_SETTINGS_H_
#define NUVRA_OPENCODE_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opencode/opencode.h"
#include "opencode/options.h"

namespace nuvra {

// Where the local server is looked for when nothing else says.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:49374";

// The folders that may hold OpenCode's settings, in the order they are
// tried: XDG_CONFIG_HOME, ~/.config, then the system's per-user
// configuration folder. An entry that cannot be determined is empty.
std::vector<std::string> settingsFolders(const openCodeOptions& options = {});

// The settings of the first folder (absolute ones only) whose
// opencode/service.json counts: a regular file, not a link, at most 4096
// bytes, closed to group and others, readable, and one settings object as a
// whole. The zero record when none counts.
serviceSettings localSettings(const openCodeOptions& options = {});

// A settings file's content decoded as localSettings takes it: one settings
// object as a whole (null counts as the zero record); none otherwise.
std::optional<serviceSettings> parseServiceSettings(std::string_view text);

// OPENCODE_PASSWORD when it is set and not empty, else the settings'
// password (possibly empty).
std::string localPassword(const openCodeOptions& options = {});

// "http://<loopback address>:<port>" for a text that, trimmed, is a plain
// HTTP URL without user information, query or fragment, with an empty path
// or "/", a literal loopback address (127.0.0.0/8, its IPv4-mapped IPv6
// form, ::1; "localhost" in lower case stands for 127.0.0.1) and a port from
// 1 to 65535. IPv6 addresses come back in brackets, the port without leading
// zeros. Empty when refused.
std::string loopbackURL(std::string_view raw);

// The host (IPv6 without brackets) and port text of an endpoint such as
// loopbackURL answers; none when it is not "http://host:port" with an
// optional "/".
struct hostPort {
  std::string host;
  std::string port;
};
std::optional<hostPort> endpointHostPort(std::string_view endpoint);

// True for a literal IPv4 or IPv6 address in the loopback range.
bool isLoopbackAddress(std::string_view host);

}  // namespace nuvra

#endif  // NUVRA_OPENCODE_SETTINGS_H_
