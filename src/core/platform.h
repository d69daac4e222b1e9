// What the connector needs to know about the system it runs on: the home
// folder, the per-user configuration folder, the host name, the running
// executable's path and the platform name the central receives.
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

// Whether a program that sets its locale to `name` (a locale name as LANG
// or LC_ALL hold it; empty means "C") gets a character type that encodes
// text in UTF-8: the locale exists on this system and its codeset is
// UTF-8. A locale that does not exist leaves such a program in "C".
bool isUtf8Locale(const std::string& name);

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

}  // namespace nuvra

#endif  // NUVRA_CORE_PLATFORM_H_
