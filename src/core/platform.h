// What the connector needs to know about the system it runs on: the home
// folder, the per-user configuration folder, the host name, the running
// executable's path, the platform name the central receives, who holds a
// file lock, and the few places where the systems' C++ libraries differ.
//
// Both platform forms (macOS and Linux) are compiled everywhere and take the
// environment as a lookup function, so tests exercise either form on any
// system; currentOs() picks the running one. Everything here keeps no state
// and may run on any thread.
#ifndef NUVRA_CORE_PLATFORM_H_
#define NUVRA_CORE_PLATFORM_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"

namespace nuvra {

enum class Os { kMac, kLinux };

// The system this program was built for.
Os currentOs();

// The value of an environment variable, nullopt when unset.
using EnvLookup =
    std::function<std::optional<std::string>(std::string_view name)>;
// Looks names up in the process environment.
std::optional<std::string> processEnv(std::string_view name);

// HOME is empty or unset, so no per-user folder can be derived.
inline constexpr ErrorId errHomeUnknown{"pasta pessoal desconhecida"};
// The executable's path cannot be told on this system.
inline constexpr ErrorId errExecutableUnknown{
    "caminho do executável desconhecido"};

// The home folder named by HOME; errHomeUnknown when empty or unset.
Result<std::string> homeDir(const EnvLookup& env);

// The per-user configuration folder. macOS: "Library/Application Support"
// under HOME. Linux: XDG_CONFIG_HOME when it is an absolute path, else
// ".config" under HOME. errHomeUnknown when HOME is needed and unknown.
Result<std::string> userConfigDir(Os os, const EnvLookup& env);
Result<std::string> macConfigDir(const EnvLookup& env);
Result<std::string> linuxConfigDir(const EnvLookup& env);

// "darwin" or "linux".
std::string platformName(Os os);

// The host name as the system reports it.
Result<std::string> hostName();

// The running executable's path as the system reports it, made absolute
// against startDir (the working folder when the process started) after a
// leading "./" is dropped; symbolic links are not resolved.
// errExecutableUnknown when the system reports none.
Result<std::string> executablePath(Os os, const std::string& startDir);
Result<std::string> macExecutablePath(const std::string& startDir);
Result<std::string> linuxExecutablePath(const std::string& startDir);

// The absolute form of a path the system reported: reported itself when
// absolute, else startDir + "/" + reported without a leading "./".
// errExecutableUnknown when reported is empty or startDir is not absolute.
Result<std::string> absoluteExecutablePath(std::string_view reported,
                                           std::string_view startDir);

// Hands memory that the allocator holds free back to the system, so that
// the buffers of a large answer do not stay resident once freed. Called
// after a job whose answer can be large. With glibc it also keeps the
// allocator's thresholds at their defaults from then on (glibc raises them
// after a large block is freed, and would keep the next large answer's
// buffers); macOS's allocator is asked to relieve its zones. The memory
// handed back is faulted in afresh by the next large answer. Cheap when
// little is free; never fails.
void releaseFreeMemory();
void linuxReleaseFreeMemory();
void macReleaseFreeMemory();

// A plain decimal number ("0.25", "1", ".5", "3."): digits with at most one
// point, read in the C locale whatever the process's locale. None for
// anything else (a sign, an exponent, "inf", "nan", an empty text). The
// standard library's own parse for floating point (from_chars) is missing
// from macOS's C++ library.
std::optional<double> parseDecimal(std::string_view text);

// Who holds a whole-file lock (flock) on a file now, found without taking
// the lock and without creating anything.
struct lockHolderInfo {
  bool held = false;
  int pid = 0;  // the holder's process id; 0 when held by an unknown one
};
// The file's holder as the running system tells it. claimedPid is the
// process that says it holds the lock (the status file's writer), used
// where the system names no holder. A missing file is not held.
Result<lockHolderInfo> fileLockHolder(const std::string& path,
                                      std::optional<int> claimedPid);
// Linux: the system's table of file locks (procLocks, the text of
// /proc/locks) names the holder of the file's device and inode.
Result<lockHolderInfo> linuxFileLockHolder(const std::string& path,
                                           std::string_view procLocks);
// macOS keeps no table of locks: the lock itself says whether it is held
// (fcntl's F_GETLK reports a flock holder there, without its process id),
// and claimedPid counts as the holder when that process is alive.
Result<lockHolderInfo> macFileLockHolder(const std::string& path,
                                         std::optional<int> claimedPid);
// The holder from the two facts the macOS form has: whether the lock is
// held, and the claimed holder if alive (alive asks the system).
lockHolderInfo holderFromClaim(bool held, std::optional<int> claimedPid,
                               const std::function<bool(int)>& alive);
// The search path for the children of a start in the background. launchd
// starts a login's launch agent with PATH=/usr/bin:/bin:/usr/sbin:/sbin,
// where neither Homebrew's tools nor ~/.opencode/bin are found. macOS: path
// with those of /opt/homebrew/bin, /usr/local/bin and HOME/.opencode/bin
// that it lacks added after its own entries (HOME's only when absolute).
// Linux: path as it is (a desktop session starts its entries with the
// session's PATH).
std::string backgroundSearchPath(Os os, std::string_view path,
                                 std::string_view home);
// The search path for an OpenCode server's children. An OpenCode installed
// by npm starts with "#!/usr/bin/env node", and node lies in the same
// folder as the opencode it installed. macOS: path with the executable's
// folder added after its own entries when it lacks it. Linux: none (the
// server inherits the connector's PATH as it is).
std::optional<std::string> openCodeSearchPath(Os os, std::string_view path,
                                              std::string_view executable);
// Whether an interpreter found on the search path can run the agent host.
// On macOS without the Command Line Tools, /usr/bin/python3 is Apple's
// stand-in that opens an installation dialog and fails, at every start:
// there it counts only when commandLineTools() says the tools are present.
// Every other interpreter, and every one on Linux, counts.
bool interpreterUsable(Os os, std::string_view path,
                       const std::function<bool()>& commandLineTools);
// Whether the Command Line Tools (or Xcode) are installed: "xcode-select -p"
// succeeds within a few seconds. False on a system without xcode-select.
bool commandLineToolsPresent(const CancelToken& ctx);

// Whether dialogs can be shown. Linux: a display is set (DISPLAY or
// WAYLAND_DISPLAY not empty). macOS: the process runs in a login's
// graphical session: not over SSH (SSH_CONNECTION or SSH_TTY set), and
// launchd manages the session as "Aqua" (managerName(), what "launchctl
// managername" says; none when it cannot tell, which counts as no).
bool guiSession(Os os, const EnvLookup& env,
                const std::function<std::optional<std::string>()>& managerName);
// What "launchctl managername" prints, without its line feed; none when it
// fails or takes more than a few seconds.
std::optional<std::string> launchdManagerName();

// Whether process pid exists (kill with signal 0; EPERM counts: it exists
// but belongs to another user).
bool processAlive(int pid);

}  // namespace nuvra

#endif  // NUVRA_CORE_PLATFORM_H_
