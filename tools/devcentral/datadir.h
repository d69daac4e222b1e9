// The local central's data folder: who may own it and its files, and the
// lock that keeps a second central away from it.
//
// The folder holds the database, the app token and the TLS keys, and a
// connector trusts the authority found there, so nothing in it may be
// under another user's control: ensureDataDir makes the folder 0700 when
// missing and refuses one that is a link, not owned by this user, or open
// to group or others, or that lies under a folder (any, from the root
// down, by its real path) that another user than root owns or that group
// or others may write without its sticky bit; checkDataFile refuses a file that is a link, not a
// regular file, not owned by this user, or (unless it may be readable by
// all, as a certificate) open to group or others at all. A missing file
// passes. Errors: errDataDir, its text naming the path and what is wrong.
//
// DataDirLock holds an exclusive, non-blocking flock on "central.lock" in
// the folder for its lifetime; a second one on the same folder gives
// errDataDirBusy. The descriptor is close-on-exec.
#ifndef NUVRA_TOOLS_DEVCENTRAL_DATADIR_H_
#define NUVRA_TOOLS_DEVCENTRAL_DATADIR_H_

#include <memory>
#include <string>

#include "core/error.h"

namespace nuvra::devcentral {

inline constexpr ErrorId errDataDir{"data folder not private"};
inline constexpr ErrorId errDataDirBusy{"data folder in use"};

Status ensureDataDir(const std::string& dir);

enum class FileAccess {
  kPrivate,   // nobody else may read or write it (keys, database, token)
  kReadable,  // others may read it, not write it (certificates)
};
Status checkDataFile(const std::string& path, FileAccess access);

class DataDirLock {
 public:
  static Result<std::unique_ptr<DataDirLock>> take(const std::string& dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace nuvra::devcentral

#endif  // NUVRA_TOOLS_DEVCENTRAL_DATADIR_H_
