// The data folder and the files in it are refused unless they are this
// user's own and private; one central per folder.
#include "datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace nuvra::devcentral {
namespace {

using nuvra::testing::ScopedTempDir;
using nuvra::testing::writeFile;

// Another account's id, for the cases that need root to give a file away.
constexpr uid_t kNobody = 65534;

TEST(DataDirTest, OnlyAPrivateFolderOfThisUserIsUsed) {
  struct Case {
    const char* name;
    // Prepares <tmp>/data; answers false when the case cannot run here.
    std::function<bool(const std::string& tmp, const std::string& data)> make;
    bool ok;
  } cases[] = {
      {"missing: made private",
       [](const std::string&, const std::string&) { return true; }, true},
      {"existing and private",
       [](const std::string&, const std::string& d) {
         return mkdir(d.c_str(), 0700) == 0;
       },
       true},
      {"open to others",
       [](const std::string&, const std::string& d) {
         return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0755) == 0;
       },
       false},
      {"writable by the group",
       [](const std::string&, const std::string& d) {
         return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0770) == 0;
       },
       false},
      {"a link to a private folder",
       [](const std::string& t, const std::string& d) {
         std::string real = t + "/real";
         return mkdir(real.c_str(), 0700) == 0 &&
                symlink(real.c_str(), d.c_str()) == 0;
       },
       false},
      {"another user's",
       [](const std::string&, const std::string& d) {
         return geteuid() == 0 && mkdir(d.c_str(), 0700) == 0 &&
                chown(d.c_str(), kNobody, kNobody) == 0;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    std::string data = tmp.file("data");
    if (!c.make(tmp.path().string(), data)) {
      ASSERT_NE(geteuid(), 0u) << "could not prepare the case";
      continue;  // giving a folder away needs root
    }
    auto st = ensureDataDir(data);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text());
    if (!st) {
      EXPECT_TRUE(st.error().is(errDataDir)) << st.error().text();
    }
  }
}

// Each folder above the data folder, from the root down, must be this
// user's or root's, and sticky where group or others may write it:
// otherwise its writers could rename the data folder away and put theirs
// in its place.
TEST(DataDirTest, EveryFolderAboveIsThisUsersOrRootsAndClosed) {
  struct Case {
    const char* name;
    // Makes folders under <tmp> and answers the data folder's path; empty
    // when the case cannot run here.
    std::function<std::string(const std::string& tmp)> make;
    bool ok;
  } cases[] = {
      {"under private folders",
       [](const std::string& t) {
         return mkdir((t + "/a").c_str(), 0755) == 0 ? t + "/a/data" : "";
       },
       true},
      {"under a folder others may write",
       [](const std::string& t) {
         std::string a = t + "/a";
         return mkdir(a.c_str(), 0700) == 0 && chmod(a.c_str(), 0777) == 0
                    ? a + "/data"
                    : "";
       },
       false},
      {"two folders below one the group may write",
       [](const std::string& t) {
         std::string a = t + "/a", b = a + "/b";
         return mkdir(a.c_str(), 0700) == 0 && chmod(a.c_str(), 0775) == 0 &&
                        mkdir(b.c_str(), 0755) == 0
                    ? b + "/data"
                    : "";
       },
       false},
      {"under a sticky folder of this user's",
       [](const std::string& t) {
         std::string a = t + "/a";
         return mkdir(a.c_str(), 0700) == 0 && chmod(a.c_str(), 01777) == 0
                    ? a + "/data"
                    : "";
       },
       true},
      {"under another user's sticky folder",
       [](const std::string& t) {
         std::string a = t + "/a";
         return geteuid() == 0 && mkdir(a.c_str(), 0700) == 0 &&
                        chmod(a.c_str(), 01777) == 0 &&
                        chown(a.c_str(), kNobody, kNobody) == 0
                    ? a + "/data"
                    : "";
       },
       false},
      {"under another user's closed folder",
       [](const std::string& t) {
         std::string a = t + "/a";
         return geteuid() == 0 && mkdir(a.c_str(), 0755) == 0 &&
                        chown(a.c_str(), kNobody, kNobody) == 0
                    ? a + "/data"
                    : "";
       },
       false},
      {"through a link into a folder others may write",
       [](const std::string& t) {
         std::string open = t + "/open", link = t + "/link";
         return mkdir(open.c_str(), 0700) == 0 &&
                        chmod(open.c_str(), 0777) == 0 &&
                        symlink(open.c_str(), link.c_str()) == 0
                    ? link + "/data"
                    : "";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    std::string data = c.make(tmp.path().string());
    if (data.empty()) {
      ASSERT_NE(geteuid(), 0u) << "could not prepare the case";
      continue;  // giving a folder away needs root
    }
    auto st = ensureDataDir(data);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text());
    if (!st) {
      EXPECT_TRUE(st.error().is(errDataDir)) << st.error().text();
    }
  }
}

TEST(DataDirTest, KeysAndDatabaseMustBePrivateAndCertificatesUnwritable) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& tmp, const std::string& file)> make;
    FileAccess access;
    bool ok;
  } cases[] = {
      {"missing", [](const std::string&, const std::string&) { return true; },
       FileAccess::kPrivate, true},
      {"private key",
       [](const std::string&, const std::string& f) {
         writeFile(f, "k", 0600);
         return true;
       },
       FileAccess::kPrivate, true},
      {"key readable by others",
       [](const std::string&, const std::string& f) {
         writeFile(f, "k", 0644);
         return true;
       },
       FileAccess::kPrivate, false},
      {"key readable by the group",
       [](const std::string&, const std::string& f) {
         writeFile(f, "k", 0640);
         return true;
       },
       FileAccess::kPrivate, false},
      {"key as a link to a private file",
       [](const std::string& t, const std::string& f) {
         writeFile(t + "/elsewhere", "k", 0600);
         return symlink((t + "/elsewhere").c_str(), f.c_str()) == 0;
       },
       FileAccess::kPrivate, false},
      {"key is a folder",
       [](const std::string&, const std::string& f) {
         return mkdir(f.c_str(), 0700) == 0;
       },
       FileAccess::kPrivate, false},
      {"key of another user",
       [](const std::string&, const std::string& f) {
         writeFile(f, "k", 0600);
         return geteuid() == 0 && chown(f.c_str(), kNobody, kNobody) == 0;
       },
       FileAccess::kPrivate, false},
      {"certificate readable by all",
       [](const std::string&, const std::string& f) {
         writeFile(f, "c", 0644);
         return true;
       },
       FileAccess::kReadable, true},
      {"certificate writable by the group",
       [](const std::string&, const std::string& f) {
         writeFile(f, "c", 0664);
         return true;
       },
       FileAccess::kReadable, false},
      {"certificate as a link",
       [](const std::string& t, const std::string& f) {
         writeFile(t + "/elsewhere", "c", 0644);
         return symlink((t + "/elsewhere").c_str(), f.c_str()) == 0;
       },
       FileAccess::kReadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    std::string file = tmp.file("file");
    if (!c.make(tmp.path().string(), file)) {
      ASSERT_NE(geteuid(), 0u) << "could not prepare the case";
      continue;
    }
    auto st = checkDataFile(file, c.access);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text());
    if (!st) {
      EXPECT_TRUE(st.error().is(errDataDir)) << st.error().text();
    }
  }
}

TEST(DataDirTest, OneLockPerFolderUntilItIsReleased) {
  ScopedTempDir tmp;
  std::string data = tmp.path().string();
  auto first = DataDirLock::take(data);
  ASSERT_TRUE(first) << first.error().text();
  auto second = DataDirLock::take(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errDataDirBusy)) << second.error().text();
  first->reset();
  auto third = DataDirLock::take(data);
  EXPECT_TRUE(third) << (third ? "" : third.error().text());
}

}  // namespace
}  // namespace nuvra::devcentral
