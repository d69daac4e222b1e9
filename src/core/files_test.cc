#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace nuvra {
namespace {

using testing::folderEntries;
using testing::permissionsOf;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(ReadPrivateFileTest, AcceptsAndRefusesByKindSizeAndMode) {
  ScopedTempDir tmp;
  const std::string ok = tmp.file("ok");
  writeFile(ok, "{\"id\":1}\n", 0600);

  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path to read
    PrivateReadOptions opts;
    const ErrorId* want;  // nullptr: read succeeds
    std::string content;
  } cases[] = {
      {"regular 0600",
       [&] { return ok; },
       {4096, true},
       nullptr,
       "{\"id\":1}\n"},
      {"group readable",
       [&] {
         writeFile(tmp.file("g"), "x", 0640);
         return tmp.file("g");
       },
       {4096, true},
       &errNotPrivate,
       ""},
      {"others readable",
       [&] {
         writeFile(tmp.file("o"), "x", 0604);
         return tmp.file("o");
       },
       {4096, true},
       &errNotPrivate,
       ""},
      {"group readable without the check",
       [&] { return tmp.file("g"); },
       {4096, false},
       nullptr,
       "x"},
      {"link to a valid file",
       [&] {
         ::symlink(ok.c_str(), tmp.file("link").c_str());
         return tmp.file("link");
       },
       {4096, true},
       &errNotRegular,
       ""},
      {"folder",
       [&] {
         ::mkdir(tmp.file("dir").c_str(), 0700);
         return tmp.file("dir");
       },
       {4096, true},
       &errNotRegular,
       ""},
      {"fifo",
       [&] {
         ::mkfifo(tmp.file("fifo").c_str(), 0600);
         return tmp.file("fifo");
       },
       {4096, true},
       &errNotRegular,
       ""},
      {"exactly at the limit",
       [&] {
         writeFile(tmp.file("at"), std::string(4096, 'a'), 0600);
         return tmp.file("at");
       },
       {4096, true},
       nullptr,
       std::string(4096, 'a')},
      {"one byte over the limit",
       [&] {
         writeFile(tmp.file("over"), std::string(4097, 'a'), 0600);
         return tmp.file("over");
       },
       {4096, true},
       &errTooLarge,
       ""},
      {"large file under a larger limit",
       [&] { return tmp.file("over"); },
       {8192, true},
       nullptr,
       std::string(4097, 'a')},
      {"empty file",
       [&] {
         writeFile(tmp.file("empty"), "", 0600);
         return tmp.file("empty");
       },
       {4096, true},
       nullptr,
       ""},
      {"missing",
       [&] { return tmp.file("missing"); },
       {4096, true},
       &errNotFound,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readPrivateFile(c.make(), c.opts);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(*c.want)) << got.error().text();
    }
  }
}

TEST(ReadPrivateFileTest, MissingFileKeepsErrno) {
  ScopedTempDir tmp;
  auto got = readPrivateFile(tmp.file("nothing"), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().sysErrno(), ENOENT);
  EXPECT_TRUE(got.error().is(errNotFound));
}

TEST(ReadPrivateFileTest, ErrorsAreDistinct) {
  ScopedTempDir tmp;
  writeFile(tmp.file("big"), std::string(10, 'a'), 0644);
  // Too large is told before the mode: both are wrong here.
  auto got = readPrivateFile(tmp.file("big"), {5, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errTooLarge));
  EXPECT_FALSE(got.error().is(errNotPrivate));
  EXPECT_FALSE(got.error().is(errNotFound));
}

TEST(FileStatusTest, LinkStatusDoesNotFollowLinks) {
  ScopedTempDir tmp;
  writeFile(tmp.file("f"), "hello", 0640);
  ASSERT_EQ(::symlink(tmp.file("f").c_str(), tmp.file("l").c_str()), 0);

  auto link = linkStatus(tmp.file("l"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, FileKind::kSymlink);

  auto followed = fileStatus(tmp.file("l"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->kind, FileKind::kRegular);
  EXPECT_EQ(followed->size, 5);
  EXPECT_EQ(followed->perm, 0640u);

  auto dir = linkStatus(tmp.path().string());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->kind, FileKind::kDirectory);

  auto missing = linkStatus(tmp.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errNotFound));
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

TEST(ReadWholeFileTest, ReadsUpToTheCap) {
  ScopedTempDir tmp;
  writeFile(tmp.file("f"), "0123456789", 0644);
  auto at = readWholeFile(tmp.file("f"), 10);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, "0123456789");
  auto over = readWholeFile(tmp.file("f"), 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(errTooLarge));
  auto missing = readWholeFile(tmp.file("none"), 9);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errNotFound));
}

TEST(MkdirAllTest, CreatesMissingAncestorsWithMode) {
  ScopedTempDir tmp;
  const mode_t mask = currentUmask();
  for (mode_t mode : {mode_t{0700}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    const std::string base = tmp.file(std::to_string(mode));
    const std::string deep = base + "/a/b/c";
    ASSERT_TRUE(mkdirAll(deep, mode).has_value());
    for (const std::string& p : {base, base + "/a", base + "/a/b", deep}) {
      EXPECT_EQ(permissionsOf(p), mode & ~mask) << p;
    }
  }
}

TEST(MkdirAllTest, LeavesExistingFoldersAlone) {
  ScopedTempDir tmp;
  const std::string dir = tmp.file("keep");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_TRUE(mkdirAll(dir, 0700).has_value());
  EXPECT_EQ(permissionsOf(dir), 0750u);
  ASSERT_TRUE(mkdirAll(dir + "/", 0700).has_value());
}

TEST(MkdirAllTest, FileOnTheWayIsAnError) {
  ScopedTempDir tmp;
  writeFile(tmp.file("file"), "x");
  auto s = mkdirAll(tmp.file("file/sub"), 0700);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().sysErrno(), ENOTDIR);
  auto same = mkdirAll(tmp.file("file"), 0700);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().sysErrno(), ENOTDIR);
}

TEST(RemoveFileTest, MissingFileCountsAsRemoved) {
  ScopedTempDir tmp;
  writeFile(tmp.file("f"), "x");
  EXPECT_TRUE(removeFile(tmp.file("f")).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.file("f")));
  EXPECT_TRUE(removeFile(tmp.file("f")).has_value());
  ::mkdir(tmp.file("d").c_str(), 0700);
  writeFile(tmp.file("d/x"), "x");
  EXPECT_FALSE(removeFile(tmp.file("d")).has_value());
}

// Fails writes once `budget` bytes have been written, and close or fsync
// when told to, as a full disk or a late I/O error would.
class FaultyOps : public FileOps {
 public:
  std::size_t budget = SIZE_MAX;
  bool failClose = false;
  bool failFsync = false;
  int fsyncCalls = 0;

  ssize_t write(int fd, const void* buf, std::size_t n) override {
    if (budget == 0) {
      errno = ENOSPC;
      return -1;
    }
    std::size_t take = std::min(n, budget);
    ssize_t w = FileOps::write(fd, buf, take);
    if (w > 0) budget -= static_cast<std::size_t>(w);
    return w;
  }
  int fsync(int fd) override {
    ++fsyncCalls;
    if (failFsync) {
      errno = EIO;
      return -1;
    }
    return FileOps::fsync(fd);
  }
  int close(int fd) override {
    int r = FileOps::close(fd);
    if (failClose) {
      errno = EIO;
      return -1;
    }
    return r;
  }
};

FileContent writes(std::vector<std::string> chunks) {
  return [chunks](FileWriter& w) -> Status {
    for (const std::string& c : chunks) {
      if (auto s = w.write(c); !s) return s;
    }
    return {};
  };
}

inline constexpr ErrorId errTestContent{"content failed"};

TEST(AtomicFileTest, WritesContentWithModeAndCreatesFolders) {
  ScopedTempDir tmp;
  const std::string target = tmp.file("Nuvra/bin/program");
  ASSERT_TRUE(atomicFile(target, 0700, writes({"#!/bin/sh\n", "exit 0\n"}))
                  .has_value());
  EXPECT_EQ(readFile(target), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(permissionsOf(target), 0700u);
  EXPECT_EQ(permissionsOf(tmp.file("Nuvra")), 0700u & ~currentUmask());
  EXPECT_EQ(folderEntries(tmp.file("Nuvra/bin")),
            std::vector<std::string>{"program"});
}

TEST(AtomicFileTest, ReplacesExistingFile) {
  ScopedTempDir tmp;
  const std::string target = tmp.file("plist");
  writeFile(target, "old content that is longer", 0644);
  auto before = linkStatus(target);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(atomicFile(target, 0600, writes({"new"})).has_value());
  auto after = linkStatus(target);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(before->inode, after->inode);
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(permissionsOf(target), 0600u);
  EXPECT_EQ(folderEntries(tmp.path().string()), std::vector<std::string>{"plist"});
}

TEST(AtomicFileTest, WritesFixedContent) {
  ScopedTempDir tmp;
  const std::string target = tmp.file("dev.nuvra.connector.plist");
  ASSERT_TRUE(atomicWriteFile(target, 0600, "<plist/>\n").has_value());
  EXPECT_EQ(readFile(target), "<plist/>\n");
  EXPECT_EQ(permissionsOf(target), 0600u);
}

TEST(AtomicFileTest, TemporaryFileUsesPrefixInTargetFolder) {
  ScopedTempDir tmp;
  const std::string target = tmp.file("preferences.json");
  std::vector<std::string> seen;
  AtomicFileOptions opts;
  opts.prefix = ".preferencias-";
  ASSERT_TRUE(atomicFile(
                  target, 0600,
                  [&](FileWriter& w) {
                    seen = folderEntries(tmp.path().string());
                    return w.write("{}\n");
                  },
                  opts)
                  .has_value());
  ASSERT_EQ(seen.size(), 1u);
  const std::string& name = seen[0];
  ASSERT_TRUE(name.starts_with(".preferencias-")) << name;
  std::string digits = name.substr(std::string(".preferencias-").size());
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
}

TEST(AtomicFileTest, FailuresLeaveTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(FaultyOps&)> setup;
    FileContent data;
    bool sync;
    int wantErrno;
    bool wantContentError;
  } cases[] = {
      {"disk full half-way", [](FaultyOps& o) { o.budget = 4; },
       writes({"new ", "content"}), false, ENOSPC, false},
      {"content fails", [](FaultyOps&) {},
       [](FileWriter& w) -> Status {
         if (auto s = w.write("partial"); !s) return s;
         return fail(Error(errTestContent));
       },
       false, 0, true},
      {"close fails", [](FaultyOps& o) { o.failClose = true; }, writes({"new"}),
       false, EIO, false},
      {"content and close fail", [](FaultyOps& o) { o.failClose = true; },
       [](FileWriter&) -> Status { return fail(Error(errTestContent)); }, false,
       EIO, true},
      {"sync fails", [](FaultyOps& o) { o.failFsync = true; }, writes({"new"}),
       true, EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    const std::string target = tmp.file("target");
    writeFile(target, "old", 0600);
    FaultyOps ops;
    c.setup(ops);
    AtomicFileOptions opts;
    opts.ops = &ops;
    opts.sync = c.sync;
    Status s = atomicFile(target, 0600, c.data, opts);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().sysErrno(), c.wantErrno) << s.error().text();
    EXPECT_EQ(s.error().is(errTestContent), c.wantContentError);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(folderEntries(tmp.path().string()), std::vector<std::string>{"target"});
  }
}

TEST(AtomicFileTest, SyncFlushesOnlyWhenAsked) {
  ScopedTempDir tmp;
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    FaultyOps ops;
    AtomicFileOptions opts;
    opts.ops = &ops;
    opts.sync = sync;
    ASSERT_TRUE(
        atomicFile(tmp.file("f"), 0600, writes({"x"}), opts).has_value());
    EXPECT_EQ(ops.fsyncCalls, sync ? 1 : 0);
  }
}

TEST(AtomicFileTest, FailedRenameLeavesNoTemporaryFile) {
  ScopedTempDir tmp;
  const std::string target = tmp.file("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  writeFile(target + "/inside", "keep");
  Status s = atomicFile(target, 0600, writes({"data"}));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().sysErrno(), 0);
  EXPECT_EQ(folderEntries(tmp.path().string()), std::vector<std::string>{"target"});
  EXPECT_EQ(readFile(target + "/inside"), "keep");
}

TEST(AtomicFileTest, UncreatableFolderIsAnError) {
  ScopedTempDir tmp;
  writeFile(tmp.file("file"), "x");
  Status s = atomicFile(tmp.file("file/target"), 0600, writes({"data"}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().sysErrno(), ENOTDIR);
}

// What a write killed part of the way leaves, and what only looks like it.
TEST(AtomicFileTest, SuccessfulWriteRemovesOnlyStaleTemporaryFiles) {
  enum class Kind { kFile, kFolder, kLink, kFifo, kLocked };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".nuvra-1", Kind::kFile, true},
      {".nuvra-4294967295", Kind::kFile, true},
      {".nuvra-0012345678", Kind::kFile, true},
      {".nuvra-12345678901", Kind::kFile, false},  // more digits than made
      {".nuvra-", Kind::kFile, false},
      {".nuvra-12a", Kind::kFile, false},
      {".nuvra-12.json", Kind::kFile, false},
      {".nuvra--12", Kind::kFile, false},
      {".nuvra- 12", Kind::kFile, false},
      {"x.nuvra-12", Kind::kFile, false},
      {".NUVRA-12", Kind::kFile, false},
      {".preferencias-12", Kind::kFile, false},  // another writer's prefix
      {".nuvra-21", Kind::kFolder, false},
      {".nuvra-22", Kind::kLink, false},
      {".nuvra-23", Kind::kFifo, false},
      {".nuvra-24", Kind::kLocked, false},  // a write still running
  };
  ScopedTempDir tmp;
  const std::string dir = tmp.file("Nuvra");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  writeFile(tmp.file("outside"), "the link's target");
  int held = -1;
  for (const Case& c : cases) {
    const std::string p = dir + "/" + c.name;
    switch (c.kind) {
      case Kind::kFile:
        writeFile(p, "partial");
        break;
      case Kind::kFolder:
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        writeFile(p + "/inside", "x");
        break;
      case Kind::kLink:
        ASSERT_EQ(::symlink(tmp.file("outside").c_str(), p.c_str()), 0);
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        break;
      case Kind::kLocked:
        writeFile(p, "partial");
        held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        break;
    }
  }
  // A failed write leaves them all.
  FaultyOps full;
  full.budget = 0;
  ASSERT_FALSE(
      atomicWriteFile(dir + "/connector.json", 0600, "new", {.ops = &full})
          .has_value());
  ASSERT_EQ(folderEntries(dir).size(), std::size(cases));

  ASSERT_TRUE(
      atomicWriteFile(dir + "/connector.json", 0600, "new").has_value());
  EXPECT_EQ(readFile(dir + "/connector.json"), "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool present =
        std::filesystem::symlink_status(dir + "/" + c.name).type() !=
        std::filesystem::file_type::not_found;
    EXPECT_EQ(present, !c.removed);
  }
  EXPECT_EQ(readFile(tmp.file("outside")), "the link's target");
  EXPECT_EQ(readFile(dir + "/.nuvra-21/inside"), "x");

  // Once its writer is gone, the next write removes the locked one too.
  ::close(held);
  ASSERT_TRUE(
      atomicWriteFile(dir + "/connector.json", 0600, "again").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir + "/.nuvra-24"));
}

// Writes of several threads into one folder with one prefix: none may take
// away the temporary file of another that is still writing.
TEST(AtomicFileTest, ConcurrentWritesIntoOneFolderAllSucceed) {
  ScopedTempDir tmp;
  const std::string dir = tmp.path().string();
  constexpr int kThreads = 3;
  constexpr int kWrites = 150;
  const std::string content(64 * 1024, 'c');
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string target = dir + "/file-" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        // Written in pieces, so the temporary file lives a while.
        Status s = atomicFile(target, 0600, [&](FileWriter& w) -> Status {
          for (std::size_t at = 0; at < content.size(); at += 4096) {
            if (auto ws = w.write(std::string_view(content).substr(at, 4096));
                !ws) {
              return ws;
            }
          }
          return {};
        });
        if (!s) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], 0);
    EXPECT_EQ(readFile(dir + "/file-" + std::to_string(t)), content);
  }
  EXPECT_EQ(folderEntries(dir),
            (std::vector<std::string>{"file-0", "file-1", "file-2"}));
}

TEST(SameContentsTest, ComparesBytes) {
  ScopedTempDir tmp;
  const std::string big(200000, 'z');
  std::string bigOther = big;
  bigOther[150000] = 'y';
  writeFile(tmp.file("a"), big);
  writeFile(tmp.file("b"), big);
  writeFile(tmp.file("c"), bigOther);
  writeFile(tmp.file("d"), big + "z");
  writeFile(tmp.file("e"), "");
  writeFile(tmp.file("f"), "");

  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"same bytes", "a", "b", true},
      {"one byte differs", "a", "c", false},
      {"longer", "a", "d", false},
      {"both empty", "e", "f", true},
      {"empty and full", "e", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sameContents(tmp.file(c.a), tmp.file(c.b));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.same);
  }
  auto missing = sameContents(tmp.file("a"), tmp.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errNotFound));
}

TEST(ResolvePathTest, ResolvesLinks) {
  ScopedTempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.file("real").c_str(), tmp.file("alias").c_str()), 0);
  auto got = resolvePath(tmp.file("alias/../alias"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::filesystem::canonical(tmp.file("real")).string());
  auto missing = resolvePath(tmp.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errNotFound));
}

TEST(WorkingDirTest, IsAbsolute) {
  auto wd = workingDir();
  ASSERT_TRUE(wd.has_value());
  EXPECT_TRUE(isAbsPath(*wd));
  EXPECT_EQ(*wd, std::filesystem::current_path().string());
}

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".hidden/..x/...", ".hidden/..x/..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(PathTest, JoinDirAndBase) {
  EXPECT_EQ(joinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"", "a"}), "a");
  EXPECT_EQ(joinPath({"a", ""}), "a");
  EXPECT_EQ(joinPath({"/", "a"}), "/a");
  EXPECT_EQ(joinPath({"a/", "b"}), "a/b");
  EXPECT_EQ(joinPath({"a", "../b"}), "b");
  EXPECT_EQ(joinPath({"/a", "/b"}), "/a/b");
  EXPECT_EQ(joinPath({"/home/u", "Library", "Application Support"}),
            "/home/u/Library/Application Support");

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", ".", "a"},
      {"/a", "/", "a"},
      {"a/b", "a", "b"},
      {"/a/b/", "/a/b", "b"},
      {"a//b//c", "a/b", "c"},
      {"/usr/bin/nuvra-connector", "/usr/bin", "nuvra-connector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
  }
}

TEST(PathTest, RelPath) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: no relative path exists
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    auto got = relPath(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace nuvra
