// The Linux form of the platform layer.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

bool linuxEndWithParent(pid_t parent) {
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // The parent may have ended between fork and the request.
  if (::getppid() != parent) ::_exit(1);
  return true;
#else
  (void)parent;
  return false;
#endif
}

namespace {

// The kernel's state number of a listening TCP socket.
constexpr unsigned kTcpListen = 0x0A;

// The next field of a /proc/net/tcp line, blanks skipped.
std::string_view nextField(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The whole of text as a number in base.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(),
                                   out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

template <typename T>
bool parseHex(std::string_view text, T& out) {
  return parseNumber(text, out, 16);
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as a number in this machine's
// byte order, so the word's bytes in memory are the address's bytes.
bool parseSocketAddress(std::string_view text, tcpListener& out) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  if (!parseHex(text.substr(colon + 1), out.port)) return false;
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t words = hex.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parseHex(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  if (words == 1) {
    out.address = {};
    out.address[10] = out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, bytes.data(), 4);
  } else {
    out.address = bytes;
  }
  return true;
}

// The kernel's tables hold a line of 150 bytes per socket.
constexpr std::int64_t kMaxTableSize = std::int64_t{64} << 20;

}  // namespace

std::vector<tcpListener> parseProcNetTcp(std::string_view text) {
  std::vector<tcpListener> out;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when
    // retrnsmt uid ...; the heading line fails the checks below.
    std::string_view fields[8];
    for (auto& f : fields) f = nextField(line);
    tcpListener l;
    unsigned state = 0;
    if (!fields[0].ends_with(':') || !parseSocketAddress(fields[1], l) ||
        !parseHex(fields[3], state) || !parseNumber(fields[7], l.uid, 10)) {
      continue;
    }
    if (state == kTcpListen) out.push_back(l);
  }
  return out;
}

Result<std::vector<tcpListener>> linuxTcpListeners() {
  auto v4 = readWholeFile("/proc/net/tcp", kMaxTableSize);
  if (!v4) return fail(std::move(v4.error()));
  std::vector<tcpListener> out = parseProcNetTcp(*v4);
  // A system without IPv6 has no tcp6 table, and no IPv6 listeners.
  auto v6 = readWholeFile("/proc/net/tcp6", kMaxTableSize);
  if (!v6) {
    if (v6.error().sysErrno() == ENOENT) return out;
    return fail(std::move(v6.error()));
  }
  for (const tcpListener& l : parseProcNetTcp(*v6)) out.push_back(l);
  return out;
}

}  // namespace nuvra
