// The macOS form of the platform layer. Compiled on every system so that
// its pure parts are tested everywhere; only the system call that reports
// the executable's path needs macOS.
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <string>

#include "core/files.h"
#include "core/platform.h"

namespace nuvra {

Result<std::string> macConfigDir(const EnvLookup& env) {
  auto home = homeDir(env);
  if (!home) return fail(home.error());
  return joinPath({*home, "Library", "Application Support"});
}

Result<std::string> macExecutablePath(const std::string& startDir) {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) {
    return fail(Error(errExecutableUnknown));
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return absoluteExecutablePath(buf, startDir);
#else
  (void)startDir;
  return fail(Error(errExecutableUnknown));
#endif
}

}  // namespace nuvra
