// The connector's files when the disk fills during a write: the state file,
// the preferences, and the stable copy with the agent script beside it.
//
// Each write must come back with the system's error (ENOSPC) and leave the
// old files whole, with their modes, and no temporary file; once there is
// room again the same write succeeds. Two disks play the full one: the
// FileOps seam failing with ENOSPC part of the way (always), and a real
// small tmpfs, mounted in a user and mount namespace of a helper process
// and reached through /proc/PID/root, where the machine allows one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "background/autostart.h"
#include "central/state_file.h"
#include "core/cancel.h"
#include "core/files.h"
#include "core/process.h"
#include "files/writer_contents.h"
#include "setup/preferences.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using testing::folderEntries;
using testing::permissionsOf;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kExecutableSize = 2 << 20;
constexpr std::size_t kScriptSize = 40000;

// Lets `room` bytes through, then fails every write with ENOSPC.
class FullDiskOps : public FileOps {
 public:
  explicit FullDiskOps(std::size_t room) : room_(room) {}
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    if (room_ == 0) {
      errno = ENOSPC;
      return -1;
    }
    ssize_t w = FileOps::write(fd, buf, std::min(n, room_));
    if (w > 0) room_ -= static_cast<std::size_t>(w);
    return w;
  }

 private:
  std::size_t room_;
};

// Where the files live and how the disk fills.
class Disk {
 public:
  virtual ~Disk() = default;
  // A folder on the disk, empty at first.
  virtual std::string root() const = 0;
  // Leaves about `room` bytes free for what the next write makes (rounded
  // down to whole pages on a real disk).
  virtual void fill(std::size_t room) = 0;
  // Gives the room back.
  virtual void drain() = 0;
  // The system calls the writes make; nullptr: the real ones.
  virtual FileOps* ops() = 0;
};

class SeamDisk : public Disk {
 public:
  std::string root() const override { return dir_.path().string(); }
  void fill(std::size_t room) override {
    ops_ = std::make_unique<FullDiskOps>(room);
  }
  void drain() override { ops_.reset(); }
  FileOps* ops() override { return ops_.get(); }

 private:
  ScopedTempDir dir_;
  std::unique_ptr<FullDiskOps> ops_;
};

// A tmpfs of a few MiB that only a helper process sees: `unshare` puts it in
// new user and mount namespaces (nothing outside them changes, and no
// privilege is needed where unprivileged user namespaces are allowed), and
// the test reaches it through the helper's /proc/PID/root.
class TmpfsDisk : public Disk {
 public:
  // Empty when the tmpfs is there; otherwise why it could not be made.
  std::string start() {
    auto unshare = lookPath("unshare");
    if (!unshare) return "unshare is missing: " + unshare.error().text();
    ProcessSpec spec;
    spec.program = *unshare;
    spec.args = {"--user",
                 "--map-root-user",
                 "--mount",
                 "sh",
                 "-c",
                 "mount -t tmpfs -o size=8m,mode=0700 nuvra-test \"$1\" && "
                 "echo ready && exec cat >/dev/null",
                 "sh",
                 mountPoint_.path().string()};
    spec.in = Stdio::kPipe;
    spec.out = Stdio::kPipe;
    spec.err = Stdio::kPipe;
    auto started = Process::start(spec);
    if (!started) return "unshare did not start: " + started.error().text();
    holder_ = std::move(*started);
    // "ready" or the end of the output when the mount failed.
    char buf[16];
    struct pollfd p = {holder_.stdoutPipe().get(), POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 30000) == 1
                    ? ::read(holder_.stdoutPipe().get(), buf, sizeof buf)
                    : -1;
    if (n <= 0 ||
        std::string_view(buf, static_cast<std::size_t>(n)) != "ready\n") {
      holder_.kill();
      std::string why;
      char e[512];
      ssize_t m = ::read(holder_.stderrPipe().get(), e, sizeof e);
      if (m > 0) why.assign(e, static_cast<std::size_t>(m));
      return "no tmpfs could be mounted: " + why;
    }
    root_ = "/proc/" + std::to_string(holder_.pid()) + "/root" +
            mountPoint_.path().string();
    return {};
  }

  std::string root() const override { return root_ + "/files"; }

  void fill(std::size_t room) override {
    std::string filler = root_ + "/filler";
    int fd =
        ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string page(kPage, 'f');
    std::size_t size = 0;
    for (;;) {
      ssize_t n = ::write(fd, page.data(), page.size());
      if (n < 0) {
        ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
        break;
      }
      size += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < page.size()) break;
    }
    // Back to whole pages, then as many pages free as room holds.
    size -= size % kPage;
    std::size_t freed = std::min(size, room / kPage * kPage);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - freed)), 0);
    ::close(fd);
  }

  void drain() override { ::unlink((root_ + "/filler").c_str()); }
  FileOps* ops() override { return nullptr; }

 private:
  ScopedTempDir mountPoint_;
  Process holder_;
  std::string root_;
};

enum class Kind { kState, kPreferences, kStableCopy, kAgentScript };

struct Case {
  const char* name;
  Kind kind;
  // What the write finds free.
  std::size_t room;
} kCases[] = {
    {"state file", Kind::kState, 40},
    {"preferences", Kind::kPreferences, 40},
    {"stable copy, half-way", Kind::kStableCopy, kExecutableSize / 2},
    {"agent script beside a current copy, half-way", Kind::kAgentScript,
     kScriptSize / 2},
};

// The two builds the stable copy comes from, outside the disk under test.
struct Builds {
  explicit Builds(const ScopedTempDir& dir) {
    for (int i = 0; i < 2; ++i) {
      std::string folder = dir.file("build-" + std::to_string(i));
      std::filesystem::create_directories(folder);
      executable[i] = std::string(kExecutableSize, static_cast<char>('A' + i));
      script[i] = std::string(kScriptSize, static_cast<char>('a' + i));
      from[i] = folder + "/nuvra-connector";
      writeFile(from[i], executable[i], 0755);
      writeFile(folder + "/" + std::string(kAgentScriptName), script[i], 0644);
    }
  }
  std::string executable[2], script[2], from[2];
};

Status copyFrom(const std::string& from, const std::string& config,
                FileOps* ops) {
  stableCopy c = stableExecutable(from, config, ops);
  if (c.err) return fail(*c.err);
  return {};
}

// For each case: the old files, a write on the full disk that fails and
// keeps them, then the same write once there is room.
void writeOnAFullDisk(Disk& disk, const Builds& builds) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string root = disk.root() + "/" + c.name;
    const std::string nuvra = root + "/Nuvra";
    const std::string state = nuvra + "/connector.json";
    const std::string prefs = nuvra + "/preferences.json";
    const std::string config = root + "/config";
    const std::string copy = stableExecutablePath(config);
    const std::string bin = dirName(copy);
    const std::string script = bin + "/" + std::string(kAgentScriptName);

    // The new write, and the check that the files hold the old (0) or the
    // new (1) content whole.
    std::function<Status(FileOps*)> write;
    std::function<void(int)> holds;
    std::string folder;
    switch (c.kind) {
      case Kind::kState:
        ASSERT_TRUE(save(state, testing::writerEnrollment(0)));
        write = [&](FileOps* ops) {
          return save(state, testing::writerEnrollment(1), {.ops = ops});
        };
        holds = [&](int which) {
          auto loaded = loadEnrollment(state);
          ASSERT_TRUE(loaded && *loaded);
          EXPECT_EQ((*loaded)->ID, testing::writerEnrollment(which).ID);
          EXPECT_EQ((*loaded)->Secret, testing::writerEnrollment(which).Secret);
          EXPECT_EQ(permissionsOf(state), 0600u);
        };
        folder = nuvra;
        break;
      case Kind::kPreferences:
        ASSERT_TRUE(writePreferences(prefs, testing::writerPreferences(0)));
        write = [&](FileOps* ops) {
          return writePreferences(prefs, testing::writerPreferences(1), ops);
        };
        holds = [&](int which) {
          EXPECT_EQ(readFile(prefs),
                    preferencesText(testing::writerPreferences(which)));
          EXPECT_EQ(permissionsOf(prefs), 0600u);
        };
        folder = nuvra;
        break;
      case Kind::kStableCopy:
        ASSERT_TRUE(copyFrom(builds.from[0], config, nullptr));
        write = [&](FileOps* ops) {
          return copyFrom(builds.from[1], config, ops);
        };
        holds = [&](int which) {
          EXPECT_TRUE(readFile(copy) == builds.executable[which]);
          EXPECT_EQ(permissionsOf(copy), 0700u);
          EXPECT_TRUE(readFile(script) == builds.script[which]);
          EXPECT_EQ(permissionsOf(script), 0600u);
        };
        folder = bin;
        break;
      case Kind::kAgentScript:
        // The copy is current already; only the script is rewritten.
        ASSERT_TRUE(copyFrom(builds.from[1], config, nullptr));
        writeFile(script, builds.script[0], 0600);
        write = [&](FileOps* ops) {
          return copyFrom(builds.from[1], config, ops);
        };
        holds = [&](int which) {
          EXPECT_TRUE(readFile(copy) == builds.executable[1]);
          EXPECT_EQ(permissionsOf(copy), 0700u);
          EXPECT_TRUE(readFile(script) == builds.script[which]);
          EXPECT_EQ(permissionsOf(script), 0600u);
        };
        folder = bin;
        break;
    }
    const std::vector<std::string> before = folderEntries(folder);

    disk.fill(c.room);
    Status full = write(disk.ops());
    ASSERT_FALSE(full) << "the write succeeded on a full disk";
    EXPECT_EQ(full.error().sysErrno(), ENOSPC) << full.error().text();
    holds(0);
    EXPECT_EQ(folderEntries(folder), before) << "a temporary file was left";

    disk.drain();
    Status roomy = write(disk.ops());
    ASSERT_TRUE(roomy) << roomy.error().text();
    holds(1);
    EXPECT_EQ(folderEntries(folder), before);
    std::filesystem::remove_all(root);
  }
}

TEST(FullDiskTest, FailingWriteKeepsTheOldFiles) {
  ScopedTempDir dir;
  Builds builds(dir);
  SeamDisk disk;
  writeOnAFullDisk(disk, builds);
}

TEST(FullDiskTest, RealFullFileSystemKeepsTheOldFiles) {
  ScopedTempDir dir;
  Builds builds(dir);
  TmpfsDisk disk;
  if (std::string why = disk.start(); !why.empty()) {
    GTEST_SKIP() << "no small file system can be made on this machine (" << why
                 << "); the seam test stands in for it";
  }
  std::filesystem::create_directories(disk.root());
  writeOnAFullDisk(disk, builds);
}

}  // namespace
}  // namespace nuvra
