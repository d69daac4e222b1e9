// The single-instance lock.
//
// At most one connector runs per configuration folder. connectorLock takes
// an exclusive, non-blocking whole-file advisory lock (flock) on
// "running.lock" in the connector's folder and hands back the action that
// releases it. The lock belongs to the open descriptor: unlock, or the end
// of the process (a crash included), releases it. The descriptor is
// close-on-exec, so OpenCode, the agent host and dialog programs never hold
// it after the connector ends.
//
// The lock file is created 0600 when missing, never deleted, and an existing
// one keeps its mode. A symbolic link in its place is refused instead of
// locking what it points to.
#ifndef NUVRA_BACKGROUND_LOCK_H_
#define NUVRA_BACKGROUND_LOCK_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nuvra {

inline constexpr ErrorId errAlreadyRunning{
    "o conector já está rodando neste computador"};

// Creates `dir` (0700, with missing ancestors) and takes the lock. Another
// holder gives errAlreadyRunning; every other failure is returned as it is.
// The returned action releases the lock; call it at most once.
Result<std::function<void()>> connectorLock(std::string_view dir);

// The process id of the connector that holds the lock of `dir` now, found
// without taking the lock or creating anything; none when nobody holds it
// or the lock file does not exist; 0 when it is held by a process the
// system does not name. Linux names the holder in its table of file locks;
// on macOS the lock only says that it is held, and claimedPid (the process
// that wrote the status file) counts as the holder when it is alive.
Result<std::optional<int>> lockHolder(
    std::string_view dir, std::optional<int> claimedPid = std::nullopt);

}  // namespace nuvra

#endif  // NUVRA_BACKGROUND_LOCK_H_
