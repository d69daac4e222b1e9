#include "background/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/files.h"
#include "core/platform.h"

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

Result<std::optional<int>> lockHolder(std::string_view dir,
                                      std::optional<int> claimedPid) {
  auto holder = fileLockHolder(joinPath({std::string(dir), "running.lock"}),
                               claimedPid);
  if (!holder) return fail(holder.error());
  if (!holder->held) return std::optional<int>();
  return std::optional<int>(holder->pid);
}

}  // namespace nuvra
