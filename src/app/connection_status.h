// The connection status file: the last connection state that the running
// connector reached, for `-estado` to read.
//
// The loop writes "status.json" in the connector's folder only when its
// state changes (online, offline with the last error's text, revoked),
// replacing it whole in one rename with mode 0600. The record names the
// process that wrote it, so a reader can tell a file left by a connector
// that has ended from the running one's. Nothing here keeps state.
#ifndef NUVRA_APP_CONNECTION_STATUS_H_
#define NUVRA_APP_CONNECTION_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nuvra {

inline constexpr std::string_view kStatusFileName = "status.json";
inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateOffline = "offline";
inline constexpr std::string_view kStateRevoked = "revoked";

struct connectionStatus {
  std::int64_t Pid = 0;      // the connector that wrote it
  std::int64_t Started = 0;  // when its loop began, seconds since 1970
  std::string State;         // kStateOnline, kStateOffline or kStateRevoked
  std::int64_t Since = 0;    // when that state began, seconds since 1970
  std::string Error;         // offline: the last error's text
};

// The file's content: compact JSON and a line feed.
std::string connectionStatusText(const connectionStatus& s);
// A content as connectionStatusText writes it; none when it is not one
// such object.
std::optional<connectionStatus> parseConnectionStatus(std::string_view text);

// Replaces the file at path (mode 0600) in one rename.
Status writeConnectionStatus(const std::string& path,
                             const connectionStatus& s);
// The record at path: a private regular file of at most 4096 bytes holding
// one record; none when it is missing or does not count.
std::optional<connectionStatus> readConnectionStatus(const std::string& path);

}  // namespace nuvra

#endif  // NUVRA_APP_CONNECTION_STATUS_H_
