#include "background/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "core/files.h"

namespace nuvra {

Result<std::function<void()>> connectorLock(std::string_view dir) {
  std::string folder(dir);
  if (auto s = mkdirAll(folder, 0700); !s) return fail(s.error());

  std::string path = joinPath({folder, "running.lock"});
  // O_NOFOLLOW: a link planted in our folder must not make us create or lock
  // a file elsewhere. O_CLOEXEC: a child that outlives us (an OpenCode
  // server) must not keep the next connector out.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fileError(errno, "abrir", path));

  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EAGAIN) {
      return fail(Error(errAlreadyRunning));
    }
    return fail(fileError(err, "travar", path));
  }
  // Closing twice could close a descriptor that was reused meanwhile, so the
  // action closes only once, however often it is called.
  auto held = std::make_shared<std::atomic<int>>(fd);
  return std::function<void()>([held] {
    int f = held->exchange(-1);
    if (f >= 0) ::close(f);
  });
}

Result<std::optional<int>> lockHolder(std::string_view dir) {
  return fileLockHolder(joinPath({std::string(dir), "running.lock"}));
}

Result<std::optional<int>> fileLockHolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<int>();
    return fail(fileError(errno, "consultar", path));
  }
  auto table = readWholeFile("/proc/locks", 1 << 22);
  if (!table) return fail(table.error());
  // Each line: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0
  // EOF", the device numbers in hexadecimal. Lines of processes waiting for
  // a lock have "->" where the kind stands, so only holders pass the test.
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev),
                minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  std::istringstream lines(*table);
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
      return std::optional<int>(id);
    }
  }
  return std::optional<int>();
}

}  // namespace nuvra
