/*
 * Pins the preferences file from both sides: the exact bytes and permissions a write leaves
 * behind, and which files a load accepts. The tests work on real files in temporary folders,
 * because modes, links and renames are part of what is checked. A refused load shows up only as
 * the zero record, so the refusal cases mostly use content that would otherwise decode to
 * something else.
 */
#include "setup/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace nuvra {
namespace {

using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// Sets Build, Terms, AutoStart and both texts to something other than their zero value, so a
// record that was dropped on loading cannot compare equal to it.
preferences fullRecord() {
  preferences p;
  p.Project = "/home/ana/proj";
  p.Build = true;
  p.Terms = 1;
  p.Managed = false;
  p.AutoStart = true;
  p.OpenCode = "/opt/opencode/bin/opencode";
  return p;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits; -1 for a failed call matches no masked
// mode.
int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

TEST(PreferencesTest, WritesExactBytes) {
  preferences none;
  preferences off = fullRecord();
  off.AutoStart = false;
  off.OpenCode.clear();
  preferences amp;
  amp.Project = "/home/ana/a&b <c> d";
  amp.Terms = 1;
  amp.Managed = true;
  preferences odd;
  // A hex escape runs on for as long as hex digits follow, so the letters y and z also end the
  // escapes before them. A letter from a to f in their place would be taken into the byte.
  odd.Project = std::string("/x\xe2\x80\xa8y\xe2\x80\xa9z\xff\"\\\n\t\x01");
  odd.Terms = -7;

  struct Case {
    const char* name;
    preferences prefs;
    std::string text;
  } cases[] = {
      {"zero record", none,
       "{\"project\":\"\",\"build\":false,\"terms\":0,\"managed\":false}\n"},
      {"all members", fullRecord(),
       "{\"project\":\"/home/ana/proj\",\"build\":true,\"terms\":1,"
       "\"managed\":false,\"autostart\":true,"
       "\"opencode\":\"/opt/opencode/bin/opencode\"}\n"},
      {"autostart no, no opencode", off,
       "{\"project\":\"/home/ana/proj\",\"build\":true,\"terms\":1,"
       "\"managed\":false,\"autostart\":false}\n"},
      {"html characters escaped", amp,
       "{\"project\":\"/home/ana/a\\u0026b \\u003cc\\u003e d\",\"build\":false,"
       "\"terms\":1,\"managed\":true}\n"},
      {"separators, invalid bytes and controls", odd,
       "{\"project\":\"/x\\u2028y\\u2029z\\ufffd\\\"\\\\\\n\\t\\u0001\","
       "\"build\":false,\"terms\":-7,\"managed\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferencesText(c.prefs), c.text);
    ScopedTempDir dir;
    // The record goes into a subfolder that the test does not make, so the write has to create it
    // as well.
    std::string path = dir.file("Nuvra/preferences.json");
    ASSERT_TRUE(writePreferences(path, c.prefs).has_value());
    EXPECT_EQ(readFile(path), c.text);
  }
}

TEST(PreferencesTest, WrittenRecordReadsBackUnchanged) {
  preferences amp = fullRecord();
  amp.Project = "/home/ana/a&b<c>";
  // An unanswered question must come back as nullopt and not as false, which fullRecord alone
  // would not show.
  amp.AutoStart.reset();
  for (const preferences& p : {fullRecord(), amp, preferences{}}) {
    ScopedTempDir dir;
    std::string path = dir.file("preferences.json");
    ASSERT_TRUE(writePreferences(path, p).has_value());
    EXPECT_EQ(loadPreferences(path), p);
  }
}

TEST(PreferencesTest, WriteCreatesPrivateFolderAndFile) {
  ScopedTempDir dir;
  // Two missing levels: the mode of the outer folder is checked too, not just that of the one
  // holding the file.
  std::string folder = dir.file("config/Nuvra");
  std::string path = folder + "/preferences.json";
  ASSERT_TRUE(writePreferences(path, fullRecord()).has_value());
  EXPECT_EQ(modeOf(dir.file("config")), 0700);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(path), 0600);
}

TEST(PreferencesTest, WriteReplacesAnOpenFileWithAPrivateOne) {
  ScopedTempDir dir;
  std::string path = dir.file("preferences.json");
  // The content is valid and only the mode 0644 is too open, so the zero record on the next line
  // is due to the mode alone. After the write the same content loads, because the new file does
  // not take over the old one's mode.
  writeFile(path, preferencesText(fullRecord()), 0644);
  EXPECT_EQ(loadPreferences(path), preferences{});
  ASSERT_TRUE(writePreferences(path, fullRecord()).has_value());
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(loadPreferences(path), fullRecord());
}

TEST(PreferencesTest, ExistingFolderKeepsItsMode) {
  ScopedTempDir dir;
  std::string folder = dir.file("Nuvra");
  // mkdir filters the mode through the umask, so chmod sets it again to get exactly 0755 under any
  // umask.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(writePreferences(folder + "/p.json", fullRecord()).has_value());
  EXPECT_EQ(modeOf(folder), 0755);
}

TEST(PreferencesTest, FailedRenameLeavesNoTemporaryFile) {
  ScopedTempDir dir;
  std::string path = dir.file("preferences.json");
  // A folder takes the file's name, which makes the final rename fail.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // Something inside keeps the folder from being replaced.
  writeFile(path + "/keep", "x");
  EXPECT_FALSE(writePreferences(path, fullRecord()).has_value());
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    // With position 0, rfind can match only at the start of the name, so this is a prefix test;
    // npos means the prefix is absent.
    EXPECT_EQ(e.path().filename().string().rfind(".preferencias-", 0),
              std::string::npos)
        << e.path();
  }
  // The one entry is the folder made above. The count also catches a leftover whose name has some
  // other prefix.
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(readFile(path + "/keep"), "x");
}

TEST(PreferencesTest, WriteIntoAnUnwritableFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ScopedTempDir dir;
  std::string folder = dir.file("ro");
  // Mode 0500 lets the owner list and enter the folder but not create anything in it.
  ASSERT_EQ(::mkdir(folder.c_str(), 0500), 0);
  EXPECT_FALSE(writePreferences(folder + "/p.json", fullRecord()).has_value());
}

// Goes through loadPreferences, so a wanted {} means that the text was refused. Several refused
// texts carry a good "project":"/p" before the bad part: if the decoder's partly filled record got
// out, Project would be "/p" and the comparison would fail.
TEST(PreferencesTest, DecodesByTheLoadRules) {
  preferences project;
  project.Project = "/p";
  preferences terms2;
  terms2.Terms = 2;
  preferences later;
  later.Project = "/second";
  // Also wanted for the text in other letter case, which leaves "managed" out: the missing member
  // keeps its default false, the value fullRecord has.
  preferences full = fullRecord();

  struct Case {
    const char* name;
    std::string text;
    preferences want;
  } cases[] = {
      {"all members",
       "{\"project\":\"/home/ana/proj\",\"build\":true,\"terms\":1,"
       "\"managed\":false,\"autostart\":true,"
       "\"opencode\":\"/opt/opencode/bin/opencode\"}\n",
       full},
      {"names in other letter case",
       "{\"Project\":\"/home/ana/proj\",\"BUILD\":true,\"TERMS\":1,"
       "\"AutoStart\":true,\"OpenCode\":\"/opt/opencode/bin/opencode\"}",
       full},
      {"unknown members ignored",
       "{\"x\":[1,{\"y\":null}],\"project\":\"/p\",\"z\":\"w\"}", project},
      {"null leaves the zero value",
       "{\"project\":\"/p\",\"autostart\":null,\"build\":null,"
       "\"terms\":null}",
       project},
      {"terms 2 kept as not accepted", "{\"terms\":2}", terms2},
      {"later duplicate counts",
       "{\"project\":\"/first\",\"Project\":\"/second\"}", later},
      {"trailing white space", "{\"project\":\"/p\"} \n\t\r\n", project},
      {"escapes decoded", "{\"project\":\"\\u002fp\"}", project},
      {"terms as fraction", "{\"project\":\"/p\",\"terms\":1.5}", {}},
      {"terms as text", "{\"project\":\"/p\",\"terms\":\"1\"}", {}},
      {"terms with exponent", "{\"project\":\"/p\",\"terms\":1e0}", {}},
      {"build as number", "{\"project\":\"/p\",\"build\":1}", {}},
      {"project as number", "{\"project\":5}", {}},
      {"autostart as text", "{\"project\":\"/p\",\"autostart\":\"true\"}", {}},
      {"trailing text", "{\"project\":\"/p\"}x", {}},
      {"second object", "{\"project\":\"/p\"}{}", {}},
      {"not an object", "[\"/p\"]", {}},
      {"null document", "null", {}},
      {"empty", "", {}},
      {"malformed", "{\"project\":\"/p\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string path = dir.file("preferences.json");
    writeFile(path, c.text, 0600);
    EXPECT_EQ(loadPreferences(path), c.want);
  }
}

TEST(PreferencesTest, IgnoresFilesItMustNotTrust) {
  ScopedTempDir dir;
  const std::string good = preferencesText(fullRecord());
  std::string target = dir.file("real.json");
  writeFile(target, good, 0600);
  // Shows that these bytes load at mode 0600, so a refusal below comes from the mode or the kind
  // of file and not from the content.
  ASSERT_EQ(loadPreferences(target), fullRecord());

  struct Case {
    const char* name;
    // The first four modes add a single bit to 0600, so each of those bits is shown to be enough
    // for a refusal.
    int mode;
  } modes[] = {{"group readable", 0640},
               {"world readable", 0604},
               {"group writable", 0620},
               {"other executable", 0601},
               {"0644", 0644}};
  for (const Case& c : modes) {
    SCOPED_TRACE(c.name);
    // to_string prints the mode in decimal, so 0640 becomes "m416". The name only has to differ
    // from case to case.
    std::string path = dir.file(std::string("m") + std::to_string(c.mode));
    writeFile(path, good, c.mode);
    EXPECT_EQ(loadPreferences(path), preferences{});
  }

  std::string link = dir.file("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(loadPreferences(link), preferences{});

  std::string folder = dir.file("folder.json");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(loadPreferences(folder), preferences{});

  EXPECT_EQ(loadPreferences(dir.file("missing.json")), preferences{});
  EXPECT_EQ(loadPreferences("/dev/null"), preferences{});
}

TEST(PreferencesTest, ReadsUpTo8192Bytes) {
  preferences project;
  project.Project = "/p";
  std::string body = "{\"project\":\"/p\"}";
  for (std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(size);
    ScopedTempDir dir;
    std::string path = dir.file("preferences.json");
    // Pads the 16 bytes of body with trailing blanks, which the parser allows: 8176 of them for
    // the size 8192 and 8177 for 8193. Both texts hold the same record, so only the size can
    // decide.
    std::string text = body + std::string(size - body.size(), ' ');
    ASSERT_EQ(text.size(), size);
    writeFile(path, text, 0600);
    EXPECT_EQ(loadPreferences(path), size == 8192 ? project : preferences{});
  }
}

}  // namespace
}  // namespace nuvra
