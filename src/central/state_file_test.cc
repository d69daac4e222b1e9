/*
 * Checks, in a real temporary folder, what a save leaves on disk and how a load answers for good,
 * damaged, exposed and unreachable files. The save tests compare bytes, modes and the folder
 * listing, and inject failures through FailingOps, handed over in AtomicFileOptions. The load
 * tests mostly build their files with writeFile, so content and mode can differ from what save
 * would produce, and tell the answers apart by error identity or errno. Where several checks would
 * fail at once, the expected answer fixes their order; rows that need a process without free
 * descriptors run in a child.
 */
#include "central/state_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nuvra {
namespace {

using nuvra::testing::readFile;
using nuvra::testing::folderEntries;
using nuvra::testing::permissionsOf;
using nuvra::testing::ScopedTempDir;
using nuvra::testing::writeFile;

// These values must keep passing validID and validSecret: 32 lower-case hex digits here, and 26 +
// 10 + 7 = 43 characters in the secret below. Otherwise the accepted rows would fail for the wrong
// reason.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
constexpr const char* kOtherID = "ffffffffffffffffffffffffffffffff";
// Also 43 characters (26 + 14 + 3), with "-" and "_" among them. It differs from kSecret, so a
// test can tell old content from new.
constexpr const char* kOtherSecret =
    "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponm-_9";

// Spells the expected bytes by hand instead of calling encodeEnrollment, so an error in the writer
// cannot hide in both sides of a comparison. Nothing is escaped here: a caller that wants a line
// feed inside a value passes the two characters of the JSON escape.
std::string stateJSON(const std::string& id, const std::string& secret) {
  return R"({"id":")" + id + R"(","secret":")" + secret + "\"}\n";
}

// A disk that fills after the first few bytes of a write, and a close that
// reports a late failure after really closing.
class FailingOps : public FileOps {
 public:
  bool failWrite = false;
  bool failClose = false;

  ssize_t write(int fd, const void* buf, std::size_t n) override {
    if (!failWrite) return FileOps::write(fd, buf, n);
    // The first failing call takes 4 bytes and reports a short count, which is no error; the
    // caller has to come back with the rest, and that second call gets ENOSPC. The temporary file
    // therefore really holds a fragment when the save fails. The flag is not reset, so one object
    // gives one partial write.
    if (!wrotePart_ && n > 4) {
      wrotePart_ = true;
      return FileOps::write(fd, buf, 4);
    }
    errno = ENOSPC;
    return -1;
  }
  int close(int fd) override {
    // The descriptor is closed before the failure is reported, so a simulated EIO leaks nothing in
    // the test process.
    int rc = FileOps::close(fd);
    if (!failClose) return rc;
    errno = EIO;
    return -1;
  }

 private:
  bool wrotePart_ = false;
};

class SaveTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so the folder starts empty. The exact
  // listings below depend on this: a leftover temporary file would show up as an extra entry.
  ScopedTempDir dir_;
};

TEST_F(SaveTest, WritesIdThenSecretAndOneLineFeedWithMode0600) {
  std::string path = dir_.file("connector.json");
  ASSERT_TRUE(save(path, {kID, kSecret}));
  EXPECT_EQ(readFile(path), stateJSON(kID, kSecret));
  EXPECT_EQ(permissionsOf(path), 0600u);
  EXPECT_EQ(folderEntries(dir_.path().string()), std::vector<std::string>{"connector.json"});
}

TEST_F(SaveTest, CreatesMissingFoldersWithMode0700) {
  // A fixed umask makes the result independent of the environment: under 022, folders created with
  // 0777 would come out as 0755 and fail the checks. It is restored before the first ASSERT, which
  // returns from the test on failure and would leave the changed mask to later tests.
  mode_t old = ::umask(022);
  std::string path = dir_.file("config/Nuvra/connector.json");
  auto saved = save(path, {kID, kSecret});
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(permissionsOf(dir_.file("config")), 0700u);
  EXPECT_EQ(permissionsOf(dir_.file("config/Nuvra")), 0700u);
  EXPECT_EQ(readFile(path), stateJSON(kID, kSecret));
}

TEST_F(SaveTest, ReplacesAnExistingFileWholeAndPrivate) {
  std::string path = dir_.file("connector.json");
  // The old file is 200 bytes longer and open to others. Overwriting in place without truncating
  // would leave a tail of spaces, and keeping the old file's mode would leave 0644.
  writeFile(path, stateJSON(kOtherID, kOtherSecret) + std::string(200, ' '),
            0644);
  ASSERT_TRUE(save(path, {kID, kSecret}));
  EXPECT_EQ(readFile(path), stateJSON(kID, kSecret));
  EXPECT_EQ(permissionsOf(path), 0600u);
  EXPECT_EQ(folderEntries(dir_.path().string()), std::vector<std::string>{"connector.json"});
}

TEST_F(SaveTest, FailureHalfWayLeavesNoFileAndNoTemporaryFile) {
  std::string path = dir_.file("connector.json");
  FailingOps ops;
  ops.failWrite = true;
  AtomicFileOptions opts;
  opts.ops = &ops;
  auto saved = save(path, {kID, kSecret}, opts);
  ASSERT_FALSE(saved);
  // The errno comes from the second write call, after 4 bytes had already gone into the temporary
  // file.
  EXPECT_EQ(saved.error().sysErrno(), ENOSPC);
  EXPECT_TRUE(folderEntries(dir_.path().string()).empty());
}

TEST_F(SaveTest, FailureHalfWayKeepsTheOldContent) {
  std::string path = dir_.file("connector.json");
  writeFile(path, stateJSON(kOtherID, kOtherSecret));
  FailingOps ops;
  ops.failWrite = true;
  AtomicFileOptions opts;
  opts.ops = &ops;
  // Only the temporary file receives the 4-byte fragment; the old file stays untouched because the
  // rename is not reached.
  ASSERT_FALSE(save(path, {kID, kSecret}, opts));
  EXPECT_EQ(readFile(path), stateJSON(kOtherID, kOtherSecret));
  EXPECT_EQ(folderEntries(dir_.path().string()), std::vector<std::string>{"connector.json"});
}

TEST_F(SaveTest, WriteAndCloseFailuresAreJoined) {
  std::string path = dir_.file("connector.json");
  FailingOps ops;
  ops.failWrite = true;
  ops.failClose = true;
  AtomicFileOptions opts;
  opts.ops = &ops;
  auto saved = save(path, {kID, kSecret}, opts);
  ASSERT_FALSE(saved);
  // Both messages must be present: the close is still attempted after the failed write, and its
  // EIO must neither replace ENOSPC nor be lost behind it.
  EXPECT_NE(saved.error().text().find(std::strerror(ENOSPC)), std::string::npos)
      << saved.error().text();
  EXPECT_NE(saved.error().text().find(std::strerror(EIO)), std::string::npos)
      << saved.error().text();
  EXPECT_TRUE(folderEntries(dir_.path().string()).empty());
}

TEST_F(SaveTest, FolderThatCannotBeCreatedIsAnError) {
  // A regular file stands where a folder is needed, so nothing can be created below it and the
  // system answers ENOTDIR. This works for root too, unlike a folder closed by its permissions.
  writeFile(dir_.file("file"), "x");
  auto saved = save(dir_.file("file/Nuvra/connector.json"), {kID, kSecret});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().sysErrno(), ENOTDIR);
}

class LoadEnrollmentTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("connector.json"); }
  ScopedTempDir dir_;
};

TEST_F(LoadEnrollmentTest, SavedFileIsAccepted) {
  ASSERT_TRUE(save(path(), {kID, kSecret}));
  auto loaded = loadEnrollment(path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->ID, kID);
  EXPECT_EQ((*loaded)->Secret, kSecret);
}

TEST_F(LoadEnrollmentTest, MissingFileMeansPairingStarts) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"no file", dir_.file("connector.json")},
      {"no folder", dir_.file("Nuvra/connector.json")},
  };
  // A missing parent folder gives the same system answer as a missing file, ENOENT, so both rows
  // must end in the empty optional and not in an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = loadEnrollment(c.path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_FALSE(loaded->has_value());
  }
}

TEST_F(LoadEnrollmentTest, AcceptanceTable) {
  const std::string valid = stateJSON(kID, kSecret);
  // The valid text has 97 bytes, so 3999 spaces bring it to exactly kStateFileMax. Trailing white
  // space is allowed around a JSON value, which leaves size as the only difference between this
  // row and the 4097-byte one.
  const std::string padded4096 = valid + std::string(4096 - valid.size(), ' ');
  const std::string padded4097 = padded4096 + " ";
  const std::string secret42 = std::string(kSecret).substr(0, 42);

  enum class Want { kAccepted, kNotPrivate, kInvalid };
  // Each refused row starts from something acceptable and breaks one rule where possible. The
  // secret with a line feed holds a JSON escape, so the text parses and the decoded secret has 44
  // characters; the 42-character row misses the length from the other side. The row with text
  // after the object shows that the whole content must be one value.
  struct Case {
    const char* name;
    std::string content;
    int mode;
    Want want;
  } cases[] = {
      {"valid, mode 0600", valid, 0600, Want::kAccepted},
      {"valid, mode 0400", valid, 0400, Want::kAccepted},
      {"names in other letter case",
       R"({"ID":")" + std::string(kID) + R"(","SeCrEt":")" + kSecret + "\"}",
       0600, Want::kAccepted},
      {"other members ignored",
       R"({"extra":[1,2],"id":")" + std::string(kID) + R"(","secret":")" +
           kSecret + "\"}",
       0600, Want::kAccepted},
      {"exactly 4096 bytes", padded4096, 0600, Want::kAccepted},
      {"mode 0640", valid, 0640, Want::kNotPrivate},
      {"mode 0604", valid, 0604, Want::kNotPrivate},
      {"mode 0610", valid, 0610, Want::kNotPrivate},
      {"4097 bytes", padded4097, 0600, Want::kNotPrivate},
      {"empty object", "{}\n", 0600, Want::kInvalid},
      {"empty file", "", 0600, Want::kInvalid},
      {"null", "null\n", 0600, Want::kInvalid},
      {"not JSON", "id=" + std::string(kID) + "\n", 0600, Want::kInvalid},
      {"text after the object", valid + "x", 0600, Want::kInvalid},
      {"42-character secret", stateJSON(kID, secret42), 0600, Want::kInvalid},
      {"upper-case id", stateJSON("0123456789ABCDEF0123456789abcdef", kSecret),
       0600, Want::kInvalid},
      {"secret with a line feed", stateJSON(kID, std::string(kSecret) + "\\n"),
       0600, Want::kInvalid},
      {"id of the wrong type",
       R"({"id":12,"secret":")" + std::string(kSecret) + "\"}", 0600,
       Want::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new file, so neither the content nor a restrictive mode such as 0400
    // carries over from the row before.
    std::filesystem::remove(path());
    writeFile(path(), c.content, c.mode);
    // Confirms that the mode really took effect; a umask that removed the group bit from 0640
    // would otherwise turn a refusal row into an accepted one.
    ASSERT_EQ(permissionsOf(path()), static_cast<mode_t>(c.mode));
    auto loaded = loadEnrollment(path());
    switch (c.want) {
      case Want::kAccepted:
        ASSERT_TRUE(loaded) << loaded.error().text();
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->ID, kID);
        EXPECT_EQ((*loaded)->Secret, kSecret);
        break;
      case Want::kNotPrivate:
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().is(errStateNotPrivate));
        EXPECT_EQ(loaded.error().text(),
                  "estado inválido; use uma pasta privada da sua conta do "
                  "sistema");
        break;
      case Want::kInvalid:
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().is(errStateInvalid));
        EXPECT_EQ(loaded.error().text(),
                  "estado inválido; revogue a máquina no app antes de remover "
                  "o arquivo local");
        break;
    }
  }
}

TEST_F(LoadEnrollmentTest, WhatIsNotARegularFileIsRefusedAsNotPrivate) {
  std::string target = dir_.file("real.json");
  writeFile(target, stateJSON(kID, kSecret), 0600);
  std::string link = dir_.file("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string folder = dir_.file("folder.json");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string fifo = dir_.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If the link were followed, its missing target would read as "no file" and start pairing;
  // looking at the link itself gives a refusal instead.
  std::string dangling = dir_.file("dangling.json");
  ASSERT_EQ(::symlink(dir_.file("nothing").c_str(), dangling.c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"symbolic link to a valid file", link},
      {"dangling symbolic link", dangling},
      {"folder", folder},
      {"FIFO", fifo},
  };
  // The FIFO has no writer, so an ordinary blocking open for reading would hang here. An answer
  // that comes back at all shows that the kind of file was settled without waiting on it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = loadEnrollment(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(errStateNotPrivate)) << loaded.error().text();
  }
}

TEST_F(LoadEnrollmentTest, StatusThatCannotBeReadIsReturnedUnchanged) {
  writeFile(dir_.file("file"), "x");
  // A path component that is a file gives ENOTDIR, not ENOENT, so this must be neither the empty
  // result nor one of the two state messages.
  auto loaded = loadEnrollment(dir_.file("file/connector.json"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sysErrno(), ENOTDIR);
  EXPECT_FALSE(loaded.error().is(errStateNotPrivate));
  EXPECT_FALSE(loaded.error().is(errStateInvalid));
  EXPECT_FALSE(loaded.error().is(errNotFound));
}

// How loadEnrollment answered, as an exit status a child process can give.
enum Outcome {
  kAccepted = 0,
  kNotPrivate = 1,
  kInvalid = 2,
  kNoDescriptor = 3,  // the open failed with EMFILE
  kOtherError = 4,
};

Outcome outcomeOf(const Result<std::optional<enrollment>>& loaded) {
  // An empty optional also counts as accepted here, so the answer means something only when the
  // file exists, as it does in the table that uses it.
  if (loaded) return kAccepted;
  if (loaded.error().is(errStateNotPrivate)) return kNotPrivate;
  if (loaded.error().is(errStateInvalid)) return kInvalid;
  if (loaded.error().sysErrno() == EMFILE) return kNoDescriptor;
  return kOtherError;
}

// Ends the process (a death test's child) with the outcome of loading path
// while no descriptor can be opened.
[[noreturn]] void loadWithoutDescriptors(const std::string& path) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit drops to 0. New descriptors then fail with EMFILE, while those already
  // open, such as standard error, keep working.
  limit.rlim_cur = 0;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Leaves at once with the outcome as the exit status, without running exit handlers or static
  // destructors in the child.
  std::_Exit(outcomeOf(loadEnrollment(path)));
}

TEST_F(LoadEnrollmentTest, FileThatCannotBeOpenedIsJudgedByItsStatusFirst) {
  // Kind, size and the group and other bits come before reading: a file
  // that also cannot be opened still answers the folder message. Owner
  // bits keep the owner out (root passes them); a process without a free
  // descriptor keeps everyone out, root included.
  const std::string valid = stateJSON(kID, kSecret);
  // Above the 4096-byte limit, so in the rows with mode 0200 or 0600 size alone is the reason for
  // the refusal.
  const std::string big(5000, ' ');
  // The last row is the counterpart of the others: its file passes every status check, so the open
  // is reached and EMFILE comes through. Without it, the descriptor rows would not show that the
  // limit works at all.
  struct Case {
    const char* name;
    std::string content;
    int mode;
    bool noDescriptor;
    Outcome want;
  } cases[] = {
      {"mode 0000, 5000 bytes", big, 0000, false, kNotPrivate},
      {"mode 0200, 5000 bytes", big, 0200, false, kNotPrivate},
      {"mode 0040", valid, 0040, false, kNotPrivate},
      {"mode 0240, 5000 bytes", big, 0240, false, kNotPrivate},
      {"5000 bytes, no descriptor", big, 0600, true, kNotPrivate},
      {"mode 0640, no descriptor", valid, 0640, true, kNotPrivate},
      {"mode 0604, no descriptor", valid, 0604, true, kNotPrivate},
      {"private and small, no descriptor", valid, 0600, true, kNoDescriptor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    writeFile(path(), c.content, c.mode);
    ASSERT_EQ(permissionsOf(path()), static_cast<mode_t>(c.mode));
    if (!c.noDescriptor) {
      EXPECT_EQ(outcomeOf(loadEnrollment(path())), c.want);
      continue;
    }
    // In a child process, whose every open fails with EMFILE.
    EXPECT_EXIT(loadWithoutDescriptors(path()),
                ::testing::ExitedWithCode(c.want), "");
  }
}

TEST_F(LoadEnrollmentTest, UnreadableFileGivesTheReadError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Mode 0000 has no group or other bits and the file is small, so it passes the privacy checks
  // and fails only when opened.
  writeFile(path(), stateJSON(kID, kSecret), 0000);
  auto loaded = loadEnrollment(path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sysErrno(), EACCES);
  EXPECT_FALSE(loaded.error().is(errStateNotPrivate));
  EXPECT_FALSE(loaded.error().is(errStateInvalid));
}

}  // namespace
}  // namespace nuvra
