// Start at login.
//
// The connector starts itself silently at login through a per-user startup
// file that runs a stable copy of its executable with "-background". Two
// forms exist and both are built everywhere: the macOS launch agent (a
// property list in ~/Library/LaunchAgents) and the Linux autostart entry (a
// desktop entry in the configuration folder's "autostart" folder). The
// running system only picks which one setAutostart writes.
//
// The stable copy lives in the connector's folder as
// "Nuvra/bin/nuvra-connector-<version>", so each version has its own copy;
// it is refreshed only when its content differs from the running
// executable. The agent-host script beside the running executable, when
// there is one, is kept beside the copy the same way, so that the copy's
// default agent host exists too.
//
// canStartInBackground never fails; the other operations return the first
// failure. Everything here runs on the main task.
#ifndef NUVRA_BACKGROUND_AUTOSTART_H_
#define NUVRA_BACKGROUND_AUTOSTART_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "background/user_service.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/files.h"
#include "setup/preferences.h"

namespace nuvra {

// Which startup file a system reads at login.
enum class startupForm {
  launchAgent,   // macOS: Library/LaunchAgents/dev.nuvra.connector.plist
  desktopEntry,  // Linux: autostart/dev.nuvra.connector.desktop
};

// The form of the system this program runs on.
startupForm systemStartupForm();

// True only when a silent start at login may go on: the terms were
// accepted, start at login was answered yes, a project is stored, and the
// enrollment state file at `state` is a regular file of at most 4096 bytes
// holding a well-formed machine id and secret.
bool canStartInBackground(const preferences& prefs, std::string_view state);

// The agent-host script that the standard build places beside the
// executable.
inline constexpr std::string_view kAgentScriptName = "host_service.py";

// The stable copy's path and, when refreshing it failed, the error. The path
// is empty when the running executable is unknown or cannot be opened.
struct stableCopy {
  std::string path;
  std::optional<Error> err;
};

// Makes sure the stable copy under `config` (the user's configuration
// folder, which holds "Nuvra") holds the running executable, whose absolute
// path the entry computed once at start (`executable`; empty: unknown, which
// answers errExecutableUnknown and no path). Nothing here looks at the
// working folder. Each file is rewritten only when its SHA-256 digest
// differs: the copy with mode 0700, and kAgentScriptName from beside
// `executable` to beside the copy with mode 0600, when that script exists
// (a missing one is no error). Each is replaced whole in one rename
// (atomicFile), so a failure or a kill leaves the old file or the new one;
// a failure of the script's copy comes back after the executable's copy
// was made. Running from the copy itself touches nothing. ops: nullptr for
// the real system calls; tests pass failing ones.
stableCopy stableExecutable(std::string_view executable,
                            std::string_view config, FileOps* ops = nullptr);
// config/Nuvra/bin/nuvra-connector-<version>.
std::string stableExecutablePath(std::string_view config);

// The launch agent's property list running `path` with "-background".
std::string launchAgent(std::string_view path);
// home/Library/LaunchAgents/dev.nuvra.connector.plist.
std::string startupFile(std::string_view home);

// The desktop entry running `path` with "-background".
std::string desktopEntry(std::string_view path);
// config/autostart/dev.nuvra.connector.desktop; `config` is the user's
// configuration folder ($XDG_CONFIG_HOME or ~/.config).
std::string desktopStartupFile(std::string_view config);

// What setAutostart installs: the startup file's form and the running
// executable, as the entry computed its absolute path once at start
// (Launch::executable). An empty `executable` is unknown: switching on then
// fails with errExecutableUnknown.
struct autostartTarget {
  autostartTarget() = default;
  autostartTarget(startupForm f, std::string exe)
      : form(f), executable(std::move(exe)) {}

  startupForm form = systemStartupForm();
  std::string executable;
  // With the desktop entry, the user's systemd (user_service.h) that also
  // gets the user unit when it answers; none: the desktop entry alone.
  std::optional<userServices> services;
  // Bounds the systemd commands.
  CancelToken ctx;
};

// Installs or refreshes (enabled) or removes the startup file of the
// target's form. Switching on makes the stable copy of target.executable
// first (stableExecutable); switching off leaves the stable copy in place
// and succeeds when no startup file exists. With the desktop entry and
// target.services, switching on also writes and enables the user unit when
// systemd answers, and switching off disables and removes it.
Status setAutostart(std::string_view config, std::string_view home,
                    bool enabled, const autostartTarget& target);

}  // namespace nuvra

#endif  // NUVRA_BACKGROUND_AUTOSTART_H_
