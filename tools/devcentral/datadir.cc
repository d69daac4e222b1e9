#include "datadir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"

namespace nuvra::devcentral {
namespace {

Error refused(const std::string& path, const std::string& why) {
  return Error(errDataDir, path + ": " + why);
}

// Every folder from the root down to dir, by its real path: owned by this
// user or by root, and sticky when group or others may write it. Otherwise
// whoever may write a folder on the way (or owns it, for a sticky one) could
// rename the data folder away and put one of theirs in its place.
Status checkFoldersAbove(const std::string& dir) {
  char* resolved = realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return fail(fileError(errno, "realpath", dir));
  std::string real(resolved);
  std::free(resolved);
  std::vector<std::string> folders{"/"};
  for (size_t at = 1; at < real.size();) {
    size_t slash = std::min(real.find('/', at), real.size());
    folders.push_back(real.substr(0, slash));
    at = slash + 1;
  }
  uid_t me = geteuid();
  for (const std::string& folder : folders) {
    struct stat s {};
    if (lstat(folder.c_str(), &s) != 0) {
      return fail(fileError(errno, "stat", folder));
    }
    if (s.st_uid != me && s.st_uid != 0) {
      return fail(refused(dir, folder +
                                   " belongs to another user, who could "
                                   "replace the data folder; use a folder of "
                                   "your own"));
    }
    if ((s.st_mode & 022) != 0 && (s.st_mode & S_ISVTX) == 0) {
      return fail(refused(dir, "others may write " + folder +
                                   " and replace the data folder; use a "
                                   "folder of your own"));
    }
  }
  return {};
}

}  // namespace

Status ensureDataDir(const std::string& dir) {
  if (auto st = mkdirAll(dir, 0700); !st) return fail(st.error());
  struct stat s {};
  if (lstat(dir.c_str(), &s) != 0) {
    return fail(fileError(errno, "stat", dir));
  }
  if (S_ISLNK(s.st_mode)) {
    return fail(refused(
        dir, "the data folder is a symbolic link; use a folder of your own"));
  }
  if (!S_ISDIR(s.st_mode)) {
    return fail(refused(dir, "not a folder"));
  }
  if (s.st_uid != geteuid()) {
    return fail(refused(
        dir,
        "the data folder belongs to another user; use a folder of your own"));
  }
  if ((s.st_mode & 077) != 0) {
    return fail(refused(dir,
                        "the data folder is open to group or others (chmod 700 "
                        "it, or use a private folder)"));
  }
  return checkFoldersAbove(dir);
}

Status checkDataFile(const std::string& path, FileAccess access) {
  struct stat s {};
  if (lstat(path.c_str(), &s) != 0) {
    if (errno == ENOENT) return {};
    return fail(fileError(errno, "stat", path));
  }
  if (S_ISLNK(s.st_mode))
    return fail(refused(path, "is a symbolic link; refusing to follow it"));
  if (!S_ISREG(s.st_mode)) return fail(refused(path, "is not a regular file"));
  if (s.st_uid != geteuid()) {
    return fail(refused(path, "belongs to another user"));
  }
  mode_t open = access == FileAccess::kPrivate ? 077 : 022;
  if ((s.st_mode & open) != 0) {
    return fail(refused(path, access == FileAccess::kPrivate
                                  ? "is open to group or others (chmod 600 "
                                    "it)"
                                  : "group or others may change it"));
  }
  return {};
}

Result<std::unique_ptr<DataDirLock>> DataDirLock::take(const std::string& dir) {
  std::string path = joinPath({dir, "central.lock"});
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fileError(errno, "open", path));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) {
      return fail(Error(errDataDirBusy,
                        "another central is using the data folder " + dir));
    }
    return fail(fileError(err, "flock", path));
  }
  return std::unique_ptr<DataDirLock>(new DataDirLock(fd));
}

DataDirLock::~DataDirLock() { close(fd_); }

}  // namespace nuvra::devcentral
