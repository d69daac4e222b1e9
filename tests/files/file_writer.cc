// A writer that the file tests kill at random points: it writes one of the
// connector's files through the library, alternating two whole contents,
// until its standard input ends or it is killed.
//
//   nuvra-file-writer [--die-at N] state PATH
//       the state file (save)
//   nuvra-file-writer [--die-at N] preferences PATH
//       the preferences (writePreferences)
//   nuvra-file-writer [--die-at N] stable CONFIG EXEC_A EXEC_B
//       the stable copy and its agent script (stableExecutable), from each
//       executable in turn
//
// It writes one byte ("w") on its standard output just before the first
// write, and ends with status 1 and the error on standard error when a write
// fails. With --die-at N it sends itself SIGKILL at the Nth system call that
// the writes make through FileOps (fchmod, write, fsync, close, rename),
// before that call; a write first writes half of its bytes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "background/autostart.h"
#include "central/state_file.h"
#include "core/files.h"
#include "files/writer_contents.h"
#include "setup/preferences.h"

namespace {

using nuvra::FileOps;

// True once standard input has ended: the test that started the writer is
// gone, or wants it to stop.
bool inputEnded() {
  struct pollfd p = {0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The real system calls, but the Nth one is not made: the process dies.
class DyingOps : public FileOps {
 public:
  explicit DyingOps(long at) : left_(at) {}

  ssize_t write(int fd, const void* buf, std::size_t n) override {
    if (due()) {
      (void)FileOps::write(fd, buf, n / 2);
      die();
    }
    return FileOps::write(fd, buf, n);
  }
  int fchmod(int fd, mode_t mode) override {
    if (due()) die();
    return FileOps::fchmod(fd, mode);
  }
  int fsync(int fd) override {
    if (due()) die();
    return FileOps::fsync(fd);
  }
  int close(int fd) override {
    if (due()) die();
    return FileOps::close(fd);
  }
  int rename(const char* from, const char* to) override {
    if (due()) die();
    return FileOps::rename(from, to);
  }

 private:
  bool due() { return --left_ == 0; }
  [[noreturn]] static void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }

  long left_;
};

int usage() {
  std::fputs(
      "uso: nuvra-file-writer [--die-at N] state CAMINHO | preferences "
      "CAMINHO | stable CONFIG EXEC_A EXEC_B\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvra;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<FileOps> dying;
  if (args.size() >= 2 && args[0] == "--die-at") {
    long at = std::strtol(args[1].c_str(), nullptr, 10);
    if (at <= 0) return usage();
    dying = std::make_unique<DyingOps>(at);
    args.erase(args.begin(), args.begin() + 2);
  }
  FileOps* ops = dying.get();
  if (args.empty()) return usage();
  const std::string& kind = args[0];
  std::function<Status(int)> write;
  if (kind == "state" && args.size() == 2) {
    const std::string path = args[1];
    write = [path, ops](int which) {
      return save(path, testing::writerEnrollment(which), {.ops = ops});
    };
  } else if (kind == "preferences" && args.size() == 2) {
    const std::string path = args[1];
    write = [path, ops](int which) {
      return writePreferences(path, testing::writerPreferences(which), ops);
    };
  } else if (kind == "stable" && args.size() == 4) {
    const std::string config = args[1];
    const std::string from[2] = {args[2], args[3]};
    write = [config, from, ops](int which) -> Status {
      stableCopy copy = stableExecutable(from[which], config, ops);
      if (copy.err) return fail(*copy.err);
      return {};
    };
  } else {
    return usage();
  }

  if (::write(1, "w", 1) != 1) return 2;
  for (int i = 0; !inputEnded(); i ^= 1) {
    if (Status s = write(i); !s) {
      std::fprintf(stderr, "nuvra-file-writer: %s\n", s.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
