#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>

namespace nuvra {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

Error idError(const ErrorId& id, std::string_view path) {
  return Error(id, std::string(path) + ": " + id.name);
}

FileStatus toStatus(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode)) {
    s.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = FileKind::kSymlink;
  }
  s.size = static_cast<std::int64_t>(st.st_size);
  s.perm = st.st_mode & 07777;
  s.mtimeSec = static_cast<std::int64_t>(st.st_mtime);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

// Closes a descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads fd to its end, or until more than maxSize bytes arrived.
Result<std::string> readCapped(int fd, std::int64_t maxSize,
                               std::string_view path) {
  std::string out;
  char buf[kBlockSize];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(errReadFailed, "ler " + std::string(path) + ": " +
                                           std::strerror(errno))
                      .withErrno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::int64_t>(out.size()) > maxSize) {
      return fail(idError(errTooLarge, path));
    }
  }
  return out;
}

int openRead(const std::string& path, int extraFlags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Error fileError(int err, std::string_view what, std::string_view path) {
  std::string text(what);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  if (err == ENOENT) return Error(errNotFound, std::move(text)).withErrno(err);
  return Error(std::move(text)).withErrno(err);
}

Result<FileStatus> linkStatus(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return fail(fileError(errno, "lstat", path));
  return toStatus(st);
}

Result<FileStatus> fileStatus(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fail(fileError(errno, "stat", path));
  return toStatus(st);
}

Result<std::string> readPrivateFile(const std::string& path,
                                    const PrivateReadOptions& opts) {
  // Looking first keeps devices and FIFOs from ever being opened, and puts
  // the checks in their order before the open: a file that is too large or
  // open to others is refused as such even when it cannot be opened.
  auto st = linkStatus(path);
  if (!st) return fail(st.error());
  if (st->kind != FileKind::kRegular) return fail(idError(errNotRegular, path));
  if (st->size > opts.maxSize) return fail(idError(errTooLarge, path));
  if (opts.requirePrivate && (st->perm & 077) != 0) {
    return fail(idError(errNotPrivate, path));
  }

  // O_NOFOLLOW and the checks on the descriptor catch a file swapped for a
  // link or a FIFO since the look; O_NONBLOCK keeps such a FIFO from hanging
  // the open. Reads of a regular file ignore O_NONBLOCK, so it may stay set.
  int fd = openRead(path, O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // A link under O_NOFOLLOW: ELOOP on Linux and macOS, EMLINK on FreeBSD.
    if (err == ELOOP || err == EMLINK) {
      return fail(idError(errNotRegular, path).withErrno(err));
    }
    return fail(fileError(err, "abrir", path));
  }
  FdCloser closer(fd);
  struct stat fst;
  if (::fstat(fd, &fst) != 0) return fail(fileError(errno, "fstat", path));
  if (!S_ISREG(fst.st_mode)) return fail(idError(errNotRegular, path));
  if (static_cast<std::int64_t>(fst.st_size) > opts.maxSize) {
    return fail(idError(errTooLarge, path));
  }
  if (opts.requirePrivate && (fst.st_mode & 077) != 0) {
    return fail(idError(errNotPrivate, path));
  }
  // Capped again while reading, in case the file grew since fstat.
  return readCapped(fd, opts.maxSize, path);
}

Result<std::string> readWholeFile(const std::string& path,
                                  std::int64_t maxSize) {
  int fd = openRead(path, 0);
  if (fd < 0) return fail(fileError(errno, "abrir", path));
  FdCloser closer(fd);
  return readCapped(fd, maxSize, path);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fileError(ENOTDIR, "criar pasta", path));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Created meanwhile by someone else, or path named the parent again
    // ("a/b/.."): a folder now stands there either way.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fileError(err, "criar pasta", path));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(fileError(errno, "remover", path));
  }
  return {};
}

ssize_t FileOps::write(int fd, const void* buf, std::size_t n) {
  return ::write(fd, buf, n);
}
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) {
  return ::rename(from, to);
}

Status FileWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ops_.write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError(errno, "gravar", name_));
    }
    // A write that makes no progress would loop for ever.
    if (n == 0) return fail(fileError(EIO, "gravar", name_));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The temporary names are prefix + the decimal form of one 32-bit number.
constexpr std::size_t kTempDigitsMax =
    std::numeric_limits<std::uint32_t>::digits10 + 1;
static_assert(std::mt19937::max() == std::numeric_limits<std::uint32_t>::max());

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view digits = name.substr(prefix.size());
  return !digits.empty() && digits.size() <= kTempDigitsMax &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

struct TempFile {
  std::string path;
  int fd = -1;      // for the writing
  int lockFd = -1;  // holds the lock
};

// Creates a fresh temporary file in dir, exclusive, 0600, and locks it
// through a second descriptor of the same open file, so that the lock
// outlives the close that ends the writing, up to the rename.
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
  std::random_device seed;
  std::mt19937 rng(seed());
  TempFile t;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    t.path = joinPath({dir, std::string(prefix) + std::to_string(rng())});
    int fd = ::open(t.path.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return fail(fileError(errno, "criar", t.path));
    }
    int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lockFd < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(t.path.c_str());
      return fail(fileError(err, "criar", t.path));
    }
    // A cleaner of another write may have seen the name between the open
    // and the lock: it holds the lock now, or it removed the name already.
    // Either way the file is its to remove, and another name is tried.
    struct stat st;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(lockFd);
      ::close(fd);
      continue;
    }
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(lockFd);
      ::close(fd);
      continue;
    }
    // A file system without locks leaves the file unlocked; the cleaner
    // cannot lock such files either and so never removes them.
    t.fd = fd;
    t.lockFd = lockFd;
    return t;
  }
  return fail(fileError(EEXIST, "criar", t.path));
}

// Removes the temporary files that writes killed part of the way left in
// dir: regular files (not links) named exactly as createTemp names them,
// that no live write holds locked. Failures are ignored: the write that
// calls this has already succeeded.
void removeStaleTemporaries(const std::string& dir, std::string_view prefix) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  while (const struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (!isTemporaryName(name, prefix)) continue;
    // Looking first keeps a FIFO or a device of that name from being opened.
    struct stat seen;
    if (::fstatat(dfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(seen.st_mode)) {
      continue;
    }
    int fd = ::openat(
        dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    FdCloser closer(fd);
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_ino != seen.st_ino || opened.st_dev != seen.st_dev) {
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was locked, not a new one under the same name.
    struct stat now;
    if (::fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_ino != opened.st_ino || now.st_dev != opened.st_dev) {
      continue;
    }
    ::unlinkat(dfd, name, 0);
  }
  ::closedir(d);
}

}  // namespace

Status atomicFile(const std::string& path, mode_t mode, const FileContent& data,
                  const AtomicFileOptions& opts) {
  FileOps defaultOps;
  FileOps& ops = opts.ops != nullptr ? *opts.ops : defaultOps;

  std::string dir = dirName(path);
  if (auto s = mkdirAll(dir, 0700); !s) return s;

  auto created = createTemp(dir, opts.prefix);
  if (!created) return fail(created.error());
  const std::string tmp = created->path;
  const int fd = created->fd;

  // Until the rename, every way out removes the temporary file; the lock
  // goes last, so no cleaner takes the file while it is still needed.
  struct Remover {
    const std::string& p;
    int lockFd;
    bool keep = false;
    ~Remover() {
      if (!keep) ::unlink(p.c_str());
      ::close(lockFd);
    }
  } remover{tmp, created->lockFd};

  std::optional<Error> failure;
  if (ops.fchmod(fd, mode) != 0) {
    failure = fileError(errno, "mudar permissões de", tmp);
  } else {
    FileWriter writer(fd, ops, tmp);
    if (auto s = data(writer); !s) {
      failure = s.error();
    } else if (opts.sync && ops.fsync(fd) != 0) {
      failure = fileError(errno, "sincronizar", tmp);
    }
  }
  std::optional<Error> closeFailure;
  // Never retried: after EINTR the descriptor may already be gone.
  if (ops.close(fd) != 0) closeFailure = fileError(errno, "fechar", tmp);
  if (auto joined = Error::join(std::move(failure), std::move(closeFailure))) {
    return fail(std::move(*joined));
  }
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(fileError(errno, "renomear", path));
  }
  // The name may be taken by another write from now on.
  remover.keep = true;
  removeStaleTemporaries(dir, opts.prefix);
  return {};
}

Status atomicWriteFile(const std::string& path, mode_t mode,
                       std::string_view content,
                       const AtomicFileOptions& opts) {
  return atomicFile(
      path, mode, [content](FileWriter& w) { return w.write(content); }, opts);
}

Result<bool> sameContents(const std::string& a, const std::string& b) {
  int fa = openRead(a, 0);
  if (fa < 0) return fail(fileError(errno, "abrir", a));
  FdCloser ca(fa);
  int fb = openRead(b, 0);
  if (fb < 0) return fail(fileError(errno, "abrir", b));
  FdCloser cb(fb);
  struct stat sa, sb;
  if (::fstat(fa, &sa) != 0) return fail(fileError(errno, "fstat", a));
  if (::fstat(fb, &sb) != 0) return fail(fileError(errno, "fstat", b));
  if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size != sb.st_size) {
    return false;
  }
  std::string bufA(kBlockSize, '\0'), bufB(kBlockSize, '\0');
  // Reads until either file ends; a short read of one is topped up so the
  // two blocks compared always cover the same offsets.
  auto fill = [](int fd, std::string& buf) -> ssize_t {
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  for (;;) {
    ssize_t na = fill(fa, bufA);
    if (na < 0) return fail(Error(errReadFailed, "ler " + a).withErrno(errno));
    ssize_t nb = fill(fb, bufB);
    if (nb < 0) return fail(Error(errReadFailed, "ler " + b).withErrno(errno));
    if (na != nb) return false;
    if (std::memcmp(bufA.data(), bufB.data(), static_cast<std::size_t>(na)) !=
        0) {
      return false;
    }
    if (na == 0) return true;
  }
}

Result<std::string> resolvePath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(fileError(errno, "resolver", path));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> workingDir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return fail(fileError(errno, "getcwd", ""));
    buf.resize(buf.size() * 2);
  }
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // out[0:dotdot] may not be backtracked over by "..".
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool started = false;
  for (std::string_view p : parts) {
    if (!started && p.empty()) continue;
    if (started) joined.push_back('/');
    joined += p;
    started = true;
  }
  if (!started) return "";
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool isAbsPath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

Result<std::string> relPath(std::string_view basePath,
                            std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  const std::string targ = cleanPath(targetPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto cannot = [&] {
    return fail("não é possível tornar " + std::string(targetPath) +
                " relativo a " + std::string(basePath));
  };
  if (isAbsPath(base) != isAbsPath(targ)) return cannot();
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    std::size_t seps = 0;
    for (std::size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (std::size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += std::string_view(targ).substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace nuvra
