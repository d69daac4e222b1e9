// The macOS form of the platform layer. Compiled on every system so that
// its pure parts are tested everywhere; only the system calls that report
// the executable's path and relieve the allocator need macOS.
#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

Result<lockHolderInfo> macFileLockHolder(const std::string& path,
                                         std::optional<int> claimedPid) {
  // Read-only and never created: asking must not change what it asks about.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return lockHolderInfo{};
    return fail(fileError(errno, "abrir", path));
  }
  // macOS keeps flock's and fcntl's locks in one list, and F_GETLK reports
  // a flock holder (its process id as -1). The probe takes no lock, unlike
  // a shared flock, which would keep a starting connector out meanwhile.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  int rc = ::fcntl(fd, F_GETLK, &probe);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fileError(err, "consultar", path));
  return holderFromClaim(probe.l_type != F_UNLCK, claimedPid, processAlive);
}

void macReleaseFreeMemory() {
#ifdef __APPLE__
  // Every zone gives back what it can.
  malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace nuvra
