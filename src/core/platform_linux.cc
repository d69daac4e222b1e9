// The Linux form of the platform layer.
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <sstream>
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

namespace {

// Linux's split of a device number into its major and minor parts (the
// encoding of glibc's major() and minor(), written out so that this form
// compiles where <sys/sysmacros.h> does not exist).
unsigned deviceMajor(std::uint64_t dev) {
  return static_cast<unsigned>(((dev >> 8) & 0xfff) |
                               ((dev >> 32) & ~std::uint64_t{0xfff}));
}
unsigned deviceMinor(std::uint64_t dev) {
  return static_cast<unsigned>((dev & 0xff) |
                               ((dev >> 12) & ~std::uint64_t{0xff}));
}

}  // namespace

Result<lockHolderInfo> linuxFileLockHolder(const std::string& path,
                                           std::string_view procLocks) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return lockHolderInfo{};
    return fail(fileError(errno, "consultar", path));
  }
  // Each line: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0
  // EOF", the device numbers in hexadecimal. Lines of processes waiting for
  // a lock have "->" where the kind stands, so only holders pass the test.
  const auto dev = static_cast<std::uint64_t>(st.st_dev);
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", deviceMajor(dev),
                deviceMinor(dev), static_cast<unsigned long long>(st.st_ino));
  std::istringstream lines{std::string(procLocks)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;
    fields >> mode >> access >> pid >> where;
    if (where != device) continue;
    int id = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
    if (ec == std::errc() && end == pid.data() + pid.size() && id > 0) {
      return lockHolderInfo{true, id};
    }
  }
  return lockHolderInfo{};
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
