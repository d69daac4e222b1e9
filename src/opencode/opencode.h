// What the connector knows of OpenCode, the outside coding agent, and the
// only place that knows it: its command line, its service settings file and
// the paths and conventions of its local HTTP API. Everything else in the
// connector builds on these names; when OpenCode changes, this unit changes.
//
// OpenCode (major version 2) is run as:
//   opencode --version                      prints "2.x..."
//   opencode service status                 prints the running server's URL
//   opencode serve --hostname H --port P    serves the API until killed,
//                                           password from OPENCODE_PASSWORD
//
// Data and functions that keep no state; safe on any task.
#ifndef NUVRA_OPENCODE_OPENCODE_H_
#define NUVRA_OPENCODE_OPENCODE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"

namespace nuvra {

// --- Command line -----------------------------------------------------------

// The executable's name on the PATH and in its usual install folders.
inline constexpr std::string_view kOpenCodeName = "opencode";

// True for a file name (already lower-cased) that an official OpenCode
// executable carries: "opencode", "opencode.exe" or "opencode-cli".
bool isOpenCodeName(std::string_view lowerName);

// The arguments that ask for the version; the trimmed output of a major
// version 2 begins with kOpenCodeVersionPrefix.
std::vector<std::string> openCodeVersionArgs();
inline constexpr std::string_view kOpenCodeVersionPrefix = "2.";

// The arguments that ask for the running server's URL.
std::vector<std::string> openCodeStatusArgs();

// Runs a short OpenCode command (the version or the service status) and
// captures its standard output (at most 64 KiB); standard input and error
// are the null device. The child has its own process group, so that the
// deadline's kill reaches whatever it started. Ends at `deadline` with
// errDeadline, or with the token.
Result<RunResult> runOpenCodeCommand(const CancelToken& ctx,
                                     const std::string& executable,
                                     std::vector<std::string> args,
                                     std::chrono::milliseconds deadline);

// The arguments that start the server on host (an IPv6 address without
// brackets) and port. The password never goes here: it travels only in the
// server's environment, under kOpenCodePasswordEnv.
std::vector<std::string> openCodeServeArgs(std::string_view host,
                                           std::string_view port);

// The server's password, read by the server from its environment and
// offered by the user's environment to the connector.
inline constexpr std::string_view kOpenCodePasswordEnv = "OPENCODE_PASSWORD";

// --- Settings file ----------------------------------------------------------

// OpenCode's service settings: <configuration folder>/opencode/service.json.
inline constexpr std::string_view kOpenCodeSettingsFolder = "opencode";
inline constexpr std::string_view kOpenCodeSettingsFile = "service.json";

// The contents of the settings file. Member names match in any letter case;
// other members are ignored.
struct serviceSettings {
  std::string Password;  // "password"
  int64_t Port = 0;      // "port"
};

Status decodeServiceSettings(const json::Value& v, serviceSettings& out);

// --- HTTP API ---------------------------------------------------------------

// HTTP Basic authentication: this user and the server's password.
inline constexpr std::string_view kOpenCodeUser = "opencode";

// Every API call but the info probe names the project folder in this header.
inline constexpr std::string_view kDirectoryHeader = "x-opencode-directory";

// The answers of API calls wrap their payload in an object under this member.
inline constexpr std::string_view kEnvelopeMember = "data";

// The probe: a bare object with the server's version and process id.
inline constexpr std::string_view kInfoPath = "/api/info";

struct infoAnswer {
  std::string Version;  // "version"
  int64_t PID = 0;      // "pid"
};

Status decodeInfoAnswer(const json::Value& v, infoAnswer& out);

// The model catalogue (GET).
inline constexpr std::string_view kModelPath = "/api/model";

// Sessions. Ids are put into paths as given: callers pass ids that passed
// the connector's session id format, which needs no escaping.
// How many sessions and messages the lists ask for; of a longer answer no
// more records are read, so that a list's records cost a bounded amount of
// memory.
inline constexpr std::size_t kSessionListLimit = 100;
inline constexpr std::size_t kMessageListLimit = 65;

// The project's top-level, unarchived sessions, at most kSessionListLimit
// (GET).
std::string sessionListPath();
// One session (GET).
std::string sessionPath(std::string_view id);
// A session's latest messages, at most kMessageListLimit (GET).
std::string sessionMessagesPath(std::string_view id);
// A new session (POST with its description).
inline constexpr std::string_view kSessionCreatePath = "/api/session";
// A prompt into a session (POST {"text": ...}).
std::string sessionPromptPath(std::string_view id);
// Stops a session's running reply (POST without a body).
std::string sessionInterruptPath(std::string_view id);

}  // namespace nuvra

#endif  // NUVRA_OPENCODE_OPENCODE_H_
