// The macOS form of the platform layer. Compiled on every system so that
// its pure parts are tested everywhere; only the system calls that report
// the executable's path, relieve the allocator and list the processes'
// sockets need macOS.
#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <sys/proc_info.h>
#endif
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

bool macEndWithParent(pid_t parent) {
  // macOS has no parent-death signal: the child outlives a connector that
  // was killed.
  (void)parent;
  return false;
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

namespace {

// libproc's values (sys/proc_info.h), spelled out so that the pure part
// builds everywhere; the macOS build checks them against the system's.
constexpr int kSockInfoTcp = 2;     // SOCKINFO_TCP
constexpr int kTcpStateListen = 1;  // TSI_S_LISTEN
constexpr std::uint8_t kIniIpv4 = 0x1;  // INI_IPV4
constexpr std::uint8_t kIniIpv6 = 0x2;  // INI_IPV6

#ifdef __APPLE__
static_assert(kSockInfoTcp == SOCKINFO_TCP);
static_assert(kTcpStateListen == TSI_S_LISTEN);
static_assert(kIniIpv4 == INI_IPV4);
static_assert(kIniIpv6 == INI_IPV6);

// The listening TCP sockets among one process's open files.
void processListeners(pid_t pid, std::vector<tcpListener>& out) {
  proc_bsdinfo bsd{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, PROC_PIDTBSDINFO_SIZE) !=
      PROC_PIDTBSDINFO_SIZE) {
    return;  // gone meanwhile
  }
  // Another user's process refuses its list of files (EPERM) unless this
  // one runs as root.
  int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return;
  // Room for files opened meanwhile.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(bytes) /
                                   PROC_PIDLISTFD_SIZE + 16);
  bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                       static_cast<int>(fds.size() * PROC_PIDLISTFD_SIZE));
  if (bytes <= 0) return;
  fds.resize(static_cast<std::size_t>(bytes) / PROC_PIDLISTFD_SIZE);
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info,
                       PROC_PIDFDSOCKETINFO_SIZE) !=
        PROC_PIDFDSOCKETINFO_SIZE) {
      continue;
    }
    const socket_info& si = info.psi;
    if (si.soi_kind != SOCKINFO_TCP) continue;
    const in_sockinfo& in = si.soi_proto.pri_tcp.tcpsi_ini;
    macSocketFields f;
    f.kind = si.soi_kind;
    f.tcpState = si.soi_proto.pri_tcp.tcpsi_state;
    f.vflag = in.insi_vflag;
    std::memcpy(f.address4.data(), &in.insi_laddr.ina_46.i46a_addr4, 4);
    std::memcpy(f.address6.data(), &in.insi_laddr.ina_6, 16);
    f.localPort = in.insi_lport;
    if (auto l = macListener(f, bsd.pbi_uid)) out.push_back(*l);
  }
}
#endif

}  // namespace

std::optional<tcpListener> macListener(const macSocketFields& f,
                                       std::uint32_t uid) {
  if (f.kind != kSockInfoTcp || f.tcpState != kTcpStateListen) {
    return std::nullopt;
  }
  tcpListener l;
  l.uid = uid;
  l.port = ntohs(static_cast<std::uint16_t>(f.localPort));
  if (f.vflag & kIniIpv6) {
    l.address = f.address6;
  } else if (f.vflag & kIniIpv4) {
    l.address[10] = l.address[11] = 0xff;
    std::memcpy(l.address.data() + 12, f.address4.data(), 4);
  } else {
    return std::nullopt;
  }
  return l;
}

Result<std::vector<tcpListener>> macTcpListeners() {
#ifdef __APPLE__
  int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return fail(Error::fromErrno(errno, "proc_listpids"));
  // Room for processes started meanwhile.
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) +
                          64);
  bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(),
                        static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return fail(Error::fromErrno(errno, "proc_listpids"));
  pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
  std::vector<tcpListener> out;
  for (pid_t pid : pids) {
    if (pid > 0) processListeners(pid, out);
  }
  return out;
#else
  return fail(Error("a lista de processos do macOS não existe aqui"));
#endif
}

}  // namespace nuvra
