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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "background/user_service.h"
#include "core/build_config.h"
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
// folder, which holds "Nuvra") for `version` (this build's unless told)
// holds the running executable, whose absolute
// path the entry computed once at start (`executable`; empty: unknown, which
// answers errExecutableUnknown and no path). Nothing here looks at the
// working folder. Each file is rewritten only when its SHA-256 digest
// differs: the copy with mode 0700, and kAgentScriptName from beside
// `executable` to beside the copy with mode 0600, when that script exists
// (a missing one is no error). Each is replaced whole in one rename
// (atomicFile), so a failure or a kill leaves the old file or the new one;
// a failure of the script's copy comes back after the executable's copy
// was made. The path of `executable` is kept beside the copy
// (stableSourcePath, mode 0600, rewritten only when it changed), so that a
// start at login can tell what became of the program the copy came from.
// Running from the copy itself touches nothing. ops: nullptr for the real
// system calls; tests pass failing ones.
stableCopy stableExecutable(std::string_view executable,
                            std::string_view config, FileOps* ops = nullptr,
                            std::string_view version = build::kVersion);
// config/Nuvra/bin/nuvra-connector-<version>.
std::string stableExecutablePath(std::string_view config,
                                 std::string_view version = build::kVersion);
// Beside a stable copy, the file naming the program it was copied from (one
// absolute path and a line feed): copy + ".source".
std::string stableSourcePath(std::string_view copy);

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
  // The version whose stable copy the startup file names.
  std::string version = build::kVersion;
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

// --- A start at login and the program the user installed --------------------
//
// Removing or upgrading the installed program leaves the stable copy (and
// the startup file naming it) behind: without a look at that program, the
// old copy would go on starting at every login, keeping the computer
// reachable from the phone app after the program was removed, or the old
// version running after an upgrade.

// The version in the text that "-version" prints ("Nuvra Connector 0.6.1"),
// when it is one a file name can carry (letters, digits and ". + ~ -", at
// most 32, not starting with "."); nullopt otherwise.
std::optional<std::string> versionFromBanner(std::string_view text);

// The version of the program at a path, as its "-version" tells it; nullopt
// when it cannot be told.
using versionLookup =
    std::function<std::optional<std::string>(const std::string& program)>;

// What a start at login does, after followInstalledProgram.
struct loginStart {
  enum class action {
    goOn,        // run as usual
    stop,        // the installed program is gone: start at login is off
    runInstead,  // run `program`, the installed version's stable copy
  };
  action what = action::goOn;
  std::string program;
  // A failure met on the way; the start then goes on or stops as `what`
  // says.
  std::optional<Error> err;
};

// At a start at login: whether this stable copy still stands for the
// program it was copied from. Only a run from this version's stable copy
// (`executable` is stableExecutablePath(config)) whose source is recorded
// is looked at; anything else goes on. When the recorded program is gone,
// start at login is switched off (the startup file of `form` removed; the
// copies stay) and the start stops. When it reports another version,
// start at login switches to that version's stable copy, made from it, and
// that copy runs instead. When its version cannot be told, or is this one,
// the start goes on.
loginStart followInstalledProgram(std::string_view executable,
                                  std::string_view config,
                                  std::string_view home, startupForm form,
                                  const versionLookup& versionOf);

}  // namespace nuvra

#endif  // NUVRA_BACKGROUND_AUTOSTART_H_
