// The macOS form of the platform layer. Compiled on every system so that
// its pure parts are tested everywhere; only the system calls that report
// the executable's path and relieve the allocator need macOS.
#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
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

void macReleaseFreeMemory() {
#ifdef __APPLE__
  // Every zone gives back what it can.
  malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace nuvra
