// File-system services for the connector's own files and the files it reads.
//
// readPrivateFile reads the small files the connector trusts (the state file,
// the preferences, OpenCode's settings) only when they are regular files, not
// links, within a size limit and, when asked, closed to group and others. The
// checks are made on the open descriptor, so a file swapped after a check
// cannot slip through, and a FIFO or a device can neither hang nor feed it.
//
// atomicFile replaces a file in one rename: readers see the old or the new
// content, never a mix, and no temporary file is left on any way out that
// the process lives through. A process killed part of the way leaves its
// temporary file; the next successful write with the same prefix into the same
// folder removes it (see atomicFile).
//
// Errors carry an identity the callers map to their own messages:
// errNotFound (with errno ENOENT), errNotRegular, errTooLarge, errNotPrivate,
// errReadFailed. Every system failure keeps its errno (Error::sysErrno).
//
// Everything here keeps no state and may run on any thread.
#ifndef NUVRA_CORE_FILES_H_
#define NUVRA_CORE_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nuvra {

// The path does not exist (errno ENOENT).
inline constexpr ErrorId errNotFound{"arquivo inexistente"};
// A symbolic link, a folder, a device or a FIFO where a file was expected.
inline constexpr ErrorId errNotRegular{"não é um arquivo comum"};
inline constexpr ErrorId errTooLarge{"arquivo grande demais"};
// Some permission bit for group or others is set.
inline constexpr ErrorId errNotPrivate{"arquivo aberto ao grupo ou a outros"};
inline constexpr ErrorId errReadFailed{"falha ao ler o arquivo"};

// The error of a failed system call on path: errno kept, errNotFound added
// when err is ENOENT.
Error fileError(int err, std::string_view what, std::string_view path);

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::int64_t size = 0;
  mode_t perm = 0;  // permission bits only (mode & 07777)
  std::int64_t mtimeSec = 0;
  // Tells a file replaced by a rename from one rewritten in place.
  std::uint64_t inode = 0;
};

// The status of path itself; a symbolic link is not followed.
Result<FileStatus> linkStatus(const std::string& path);
// The status of what path names, links followed.
Result<FileStatus> fileStatus(const std::string& path);

struct PrivateReadOptions {
  std::int64_t maxSize = 4096;
  // Refuse a file with any permission bit for group or others.
  bool requirePrivate = true;
};

// The whole content of path when it is a regular file (never a link) of at
// most maxSize bytes and, with requirePrivate, mode & 077 == 0. Checks in
// that order: not found, not regular, too large, not private (all from the
// path's own status, before the file is opened), then opening and reading;
// the kind, size and mode are checked again on the open descriptor.
Result<std::string> readPrivateFile(const std::string& path,
                                    const PrivateReadOptions& opts);

// The whole content of path (links followed), refused with errTooLarge when
// it holds more than maxSize bytes.
Result<std::string> readWholeFile(const std::string& path,
                                  std::int64_t maxSize);

// Creates path and every missing folder above it with mode (less the umask).
// Folders that exist are left as they are; something other than a folder on
// the way is an error (ENOTDIR).
Status mkdirAll(const std::string& path, mode_t mode);

// Removes path; a path that does not exist counts as removed.
Status removeFile(const std::string& path);

// The system calls atomicFile makes, so tests can make one of them fail
// (a disk that fills half-way, a close that reports a late error).
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual ssize_t write(int fd, const void* buf, std::size_t n);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
};

// Writes into an open file; every write is written whole or fails.
class FileWriter {
 public:
  // name only labels errors.
  FileWriter(int fd, FileOps& ops, std::string name = {})
      : fd_(fd), ops_(ops), name_(std::move(name)) {}
  Status write(std::string_view data);
  int fd() const { return fd_; }

 private:
  int fd_;
  FileOps& ops_;
  std::string name_;
};

struct AtomicFileOptions {
  // Temporary files are named prefix + random decimal digits.
  std::string prefix = ".nuvra-";
  // Flush the temporary file to the disk before the rename.
  bool sync = false;
  // nullptr: the real system calls.
  FileOps* ops = nullptr;
};

using FileContent = std::function<Status(FileWriter&)>;

// Replaces path with what data writes: creates the parent folders (0700),
// a temporary file in path's folder (exclusive, 0600), sets its mode, lets
// data write, closes it and renames it onto path. A failure of the mode
// change or data and of the close are joined; the target is then untouched.
// The temporary file is removed on every way out.
//
// The temporary file holds an exclusive advisory lock (flock) from its
// creation until after the rename. Once the rename succeeded, the stale
// temporary files that killed writes left in path's folder are removed:
// exactly the entries named opts.prefix + 1 to 10 decimal digits (the form
// this function gives its names) that are regular files, not links, and
// whose lock can be taken at once, so a write still running in another
// task or process keeps its file. Nothing else in the folder is looked at;
// a stale file that cannot be removed stays, and is no error.
Status atomicFile(const std::string& path, mode_t mode, const FileContent& data,
                  const AtomicFileOptions& opts = {});

// atomicFile with a fixed content.
Status atomicWriteFile(const std::string& path, mode_t mode,
                       std::string_view content,
                       const AtomicFileOptions& opts = {});

// Whether the two files hold the same bytes (links followed).
Result<bool> sameContents(const std::string& a, const std::string& b);

// The canonical absolute path of path: every link resolved (realpath).
Result<std::string> resolvePath(const std::string& path);

// The working folder (getcwd).
Result<std::string> workingDir();

// Lexical path handling, as Go's path/filepath with "/" as separator.
// cleanPath: the shortest equivalent path: no doubled separators, no "."
// parts, ".." resolved against the parts before it; "" becomes ".".
std::string cleanPath(std::string_view path);
// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> parts);
// Everything but the last part, cleaned ("." when none).
std::string dirName(std::string_view path);
// The last part after dropping trailing separators ("." for "", "/" for "/").
std::string baseName(std::string_view path);
bool isAbsPath(std::string_view path);
// A relative path that joined to base names target, lexically. Fails when
// one is absolute and the other not, or when base has ".." parts that target
// cannot match.
Result<std::string> relPath(std::string_view base, std::string_view target);

}  // namespace nuvra

#endif  // NUVRA_CORE_FILES_H_
