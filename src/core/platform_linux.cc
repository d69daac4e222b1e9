// The Linux form of the platform layer.
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/platform.h"

namespace nuvra {

Result<std::string> linuxConfigDir(const EnvLookup& env) {
  // A relative XDG_CONFIG_HOME is not a usable base; the HOME default wins.
  if (std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
      xdg && isAbsPath(*xdg)) {
    return *xdg;
  }
  auto home = homeDir(env);
  if (!home) return fail(home.error());
  return joinPath({*home, ".config"});
}

Result<std::string> linuxExecutablePath(const std::string& startDir) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return fail(Error::wrap(errExecutableUnknown.name,
                              Error::fromErrno(errno, "/proc/self/exe"))
                      .withErrno(errno));
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks an executable replaced since the start; the path is
  // still the one the process was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return absoluteExecutablePath(buf, startDir);
}

void linuxReleaseFreeMemory() {
#if defined(__GLIBC__)
  // After a large block is freed, glibc raises the size from which blocks
  // get mappings of their own, and the free space it keeps before trimming
  // its heap, up to tens of MiB: the buffers of the next large answer would
  // then stay resident once freed. Setting both back to their defaults
  // (128 KiB) keeps them there.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // Trims the top of each heap and returns the free pages inside them.
  malloc_trim(0);
#endif
}

}  // namespace nuvra
