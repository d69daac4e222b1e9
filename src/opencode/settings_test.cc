/*
 * Checks URL handling with tables of strings and the settings search with real files under a
 * temporary directory. The fixture's path helpers name the candidate folders, put fills one with a
 * file of a given mode, and options builds the matching environment. Search tests tell the folders
 * apart by giving each file its own port, so the port that comes back shows which file was used.
 */
#include "opencode/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/env_lookup.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using testing::envFrom;
using testing::ScopedTempDir;
using testing::writeFile;

// Expected values are the complete normalised text, so a row checks what is kept as well as what
// is changed.
TEST(LoopbackURLTest, AcceptsAndNormalisesLoopbackEndpoints) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;
  } cases[] = {
      {"localhost becomes IPv4", "http://localhost:4096",
       "http://127.0.0.1:4096"},
      {"IPv6 keeps brackets", "http://[::1]:4096", "http://[::1]:4096"},
      {"leading zeros dropped", "http://127.0.0.1:004096",
       "http://127.0.0.1:4096"},
      {"trailing slash dropped", "http://127.0.0.1:4096/",
       "http://127.0.0.1:4096"},
      {"scheme in capitals", "HTTP://127.0.0.1:4096", "http://127.0.0.1:4096"},
      {"white space and line feed around", "  http://127.0.0.1:4096\n",
       "http://127.0.0.1:4096"},
      {"whole 127/8", "http://127.200.3.4:80", "http://127.200.3.4:80"},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:80",
       "http://[::ffff:127.0.0.1]:80"},
      {"IPv6 written out", "http://[0:0:0:0:0:0:0:1]:80",
       "http://[0:0:0:0:0:0:0:1]:80"},
      {"highest port", "http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"empty query and fragment", "http://127.0.0.1:4096/?#",
       "http://127.0.0.1:4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loopbackURL(c.raw), c.want);
  }
}

TEST(LoopbackURLTest, RefusesEverythingElse) {
  struct Case {
    const char* name;
    const char* raw;
  } cases[] = {
      {"secure scheme", "https://127.0.0.1:4096"},
      {"other scheme", "ftp://127.0.0.1:4096"},
      {"missing port", "http://127.0.0.1"},
      {"empty port", "http://127.0.0.1:"},
      {"port 0", "http://127.0.0.1:0"},
      {"port 65536", "http://127.0.0.1:65536"},
      {"huge port", "http://127.0.0.1:99999999999999999999"},
      {"port with sign", "http://127.0.0.1:+80"},
      {"longer path", "http://127.0.0.1:4096/api"},
      {"double slash path", "http://127.0.0.1:4096//"},
      {"query", "http://127.0.0.1:4096?x=1"},
      {"fragment", "http://127.0.0.1:4096#top"},
      {"user information", "http://opencode:pw@127.0.0.1:4096"},
      {"empty user information", "http://@127.0.0.1:4096"},
      {"private address", "http://192.168.1.5:4096"},
      {"localhost in capitals", "http://LOCALHOST:4096"},
      {"host name", "http://example.com:4096"},
      {"loopback-looking name", "http://127.0.0.1.example.com:4096"},
      {"second line", "http://127.0.0.1:4096\nhttp://127.0.0.1:4097"},
      {"IPv6 not loopback", "http://[::2]:4096"},
      {"IPv4-mapped private", "http://[::ffff:10.0.0.1]:4096"},
      {"IPv4-compatible form", "http://[::127.0.0.1]:4096"},
      {"IPv6 without brackets", "http://::1:4096"},
      {"IPv4 in brackets", "http://[127.0.0.1]:4096"},
      {"zone", "http://[::1%25lo]:4096"},
      {"no scheme", "127.0.0.1:4096"},
      {"no slashes", "http:127.0.0.1:4096"},
      {"empty", ""},
      {"only white space", " \t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loopbackURL(c.raw), "");
  }
}

TEST(EndpointHostPortTest, SplitsNormalisedEndpoints) {
  auto v4 = endpointHostPort("http://127.0.0.1:49374");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_EQ(v4->port, "49374");
  auto v6 = endpointHostPort("http://[::1]:4096");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "4096");
  // This one parses, but its port text is empty; the next has no colon and already fails in
  // parseURL.
  EXPECT_FALSE(endpointHostPort("http://127.0.0.1"));
  EXPECT_FALSE(endpointHostPort("not a url"));
}

// Three configuration folders under a temporary home: XDG_CONFIG_HOME,
// ~/.config and the macOS form's "Library/Application Support".
class LocalSettingsTest : public ::testing::Test {
 public:
  std::string xdg() const { return tmp_.file("xdg"); }
  std::string home() const { return tmp_.file("home"); }
  std::string dotConfig() const { return home() + "/.config"; }
  std::string platform() const {
    return home() + "/Library/Application Support";
  }

  // Creates the folder as a side effect, and can be called again for a folder that exists.
  static std::string settingsFile(const std::string& folder) {
    std::filesystem::create_directories(folder + "/opencode");
    return folder + "/opencode/service.json";
  }
  static void put(const std::string& folder, const std::string& content,
                  int mode = 0600) {
    writeFile(settingsFile(folder), content, mode);
    // The umask can strip bits from the mode a file is created with; chmod sets them exactly.
    // Without it, the 0644 and 0640 cases could end up with a private file that counts.
    chmod(settingsFile(folder).c_str(), static_cast<mode_t>(mode));
  }

  // An absent value leaves the variable out, while an empty one sets it to empty text. The system
  // is fixed to macOS so that platform() names the right folder wherever the tests run.
  openCodeOptions options(std::optional<std::string> xdgValue,
                          std::optional<std::string> password = {}) const {
    std::map<std::string, std::string, std::less<>> vars{{"HOME", home()}};
    if (xdgValue) vars["XDG_CONFIG_HOME"] = *xdgValue;
    if (password) vars["OPENCODE_PASSWORD"] = *password;
    openCodeOptions o;
    o.env = envFrom(vars);
    o.os = Os::kMac;
    return o;
  }

  // Public like the helpers, because the setup lambdas reach it through a LocalSettingsTest
  // reference.
  ScopedTempDir tmp_;
};

// Each case starts with a good file in ~/.config, so 1111 and "cfg" mean the XDG folder was passed
// over, and other values mean its file was taken.
TEST_F(LocalSettingsTest, FirstFileThatCountsWins) {
  const std::string good = R"({"password":"cfg","port":1111})";
  struct Case {
    const char* name;
    // Prepares the XDG folder (relative paths are set up by the case).
    std::function<void(LocalSettingsTest&)> setup;
    // False leaves XDG_CONFIG_HOME unset and xdgValue unused.
    bool useXdg;
    std::string xdgValue;  // empty: the absolute xdg() folder
    int64_t wantPort;
    std::string wantPassword;
  } cases[] = {
      {"absolute XDG folder wins over .config",
       [](LocalSettingsTest& t) { put(t.xdg(), R"({"password":"x","port":2222})"); },
       true, "", 2222, "x"},
      {"relative XDG folder is passed over", [](LocalSettingsTest&) {}, true,
       "relative/xdg", 1111, "cfg"},
      {"file open to group and others is passed over",
       [](LocalSettingsTest& t) { put(t.xdg(), R"({"port":2222})", 0644); },
       true, "", 1111, "cfg"},
      {"group-readable file is passed over",
       [](LocalSettingsTest& t) { put(t.xdg(), R"({"port":2222})", 0640); },
       true, "", 1111, "cfg"},
      {"symbolic link is passed over",
       [](LocalSettingsTest& t) {
         // The target has valid content and mode 0600, so the link itself is the only reason left
         // to refuse it.
         writeFile(t.tmp_.file("target.json"), R"({"port":2222})", 0600);
         // Called just to create the folder that will hold the link.
         settingsFile(t.xdg());
         std::filesystem::create_symlink(t.tmp_.file("target.json"),
                                         settingsFile(t.xdg()));
       },
       true, "", 1111, "cfg"},
      {"4097 bytes are passed over",
       [](LocalSettingsTest& t) {
         // The object takes 13 bytes, so 4084 spaces bring the file to 4097. The next case uses
         // 4083 and is accepted, which shows that the size decides and not the trailing spaces.
         std::string s = R"({"port":2222})";
         put(t.xdg(), s + std::string(4097 - s.size(), ' '));
       },
       true, "", 1111, "cfg"},
      {"4096 bytes count",
       [](LocalSettingsTest& t) {
         std::string s = R"({"port":2222})";
         put(t.xdg(), s + std::string(4096 - s.size(), ' '));
       },
       true, "", 2222, ""},
      {"port as a string is passed over",
       [](LocalSettingsTest& t) { put(t.xdg(), R"({"port":"2222"})"); },
       true, "", 1111, "cfg"},
      {"text that is not JSON is passed over",
       [](LocalSettingsTest& t) { put(t.xdg(), "port=2222"); }, true, "", 1111,
       "cfg"},
      {"text after the object is passed over",
       [](LocalSettingsTest& t) { put(t.xdg(), R"({"port":2222} {})"); }, true,
       "", 1111, "cfg"},
      {"a folder named service.json is passed over",
       [](LocalSettingsTest& t) {
         // Makes a directory at the path where the file is expected.
         std::filesystem::create_directories(settingsFile(t.xdg()));
       },
       true, "", 1111, "cfg"},
      {"empty object counts and stops the search",
       [](LocalSettingsTest& t) { put(t.xdg(), "{}"); }, true, "", 0, ""},
      {"member names in any letter case",
       [](LocalSettingsTest& t) {
         // Also shows that an unknown member does not spoil the object.
         put(t.xdg(), R"({"PASSWORD":"upper","Port":3333,"other":true})");
       },
       true, "", 3333, "upper"},
      {"no XDG variable", [](LocalSettingsTest&) {}, false, "", 1111, "cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty directory keeps a link or a folder named service.json from an earlier
    // case out of the next one.
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(tmp_.path());
    // Written before setup runs, so a case may build on it.
    put(dotConfig(), good);
    c.setup(*this);
    std::optional<std::string> xdgValue;
    if (c.useXdg) xdgValue = c.xdgValue.empty() ? xdg() : c.xdgValue;
    serviceSettings s = localSettings(options(xdgValue));
    EXPECT_EQ(s.Port, c.wantPort);
    EXPECT_EQ(s.Password, c.wantPassword);
  }
}

// The XDG variable is set but its folder holds no file, so the search has to go on to the end.
TEST_F(LocalSettingsTest, PlatformFolderIsTriedLast) {
  put(platform(), R"({"password":"mac","port":4444})");
  serviceSettings s = localSettings(options(xdg()));
  EXPECT_EQ(s.Port, 4444);
  EXPECT_EQ(s.Password, "mac");

  // The platform file is still in place, so the change from 4444 to 1111 comes from the order
  // alone.
  put(dotConfig(), R"({"port":1111})");
  EXPECT_EQ(localSettings(options(xdg())).Port, 1111);
}

// Not even the folders exist here, so a missing directory must be passed over like a missing file.
TEST_F(LocalSettingsTest, NoFileGivesTheZeroRecord) {
  serviceSettings s = localSettings(options(xdg()));
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Password, "");
}

// Without HOME the ~/.config entry is empty and must be skipped rather than end the search.
TEST_F(LocalSettingsTest, NoHomeLeavesOnlyTheXdgFolder) {
  put(xdg(), R"({"port":2222})");
  openCodeOptions o;
  o.env = envFrom({{"XDG_CONFIG_HOME", xdg()}});
  o.os = Os::kMac;
  EXPECT_EQ(localSettings(o).Port, 2222);
  // The file is still on disk, but no variable leads to it any more.
  o.env = envFrom({});
  EXPECT_EQ(localSettings(o).Port, 0);
}

// On Linux the per-user folder follows XDG_CONFIG_HOME and falls back to ~/.config, so the last
// entry repeats one of the first two. The lists are compared whole, which also fixes the place of
// the empty entry.
TEST_F(LocalSettingsTest, LinuxPlatformFolderIsTheUsersConfigFolder) {
  auto folders = [&](std::map<std::string, std::string, std::less<>> vars) {
    openCodeOptions o;
    o.env = envFrom(std::move(vars));
    o.os = Os::kLinux;
    return settingsFolders(o);
  };
  EXPECT_EQ(folders({{"HOME", "/h"}}),
            (std::vector<std::string>{"", "/h/.config", "/h/.config"}));
  EXPECT_EQ(folders({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}),
            (std::vector<std::string>{"/x", "/h/.config", "/x"}));
  openCodeOptions mac;
  mac.env = envFrom({{"HOME", "/h"}});
  mac.os = Os::kMac;
  EXPECT_EQ(settingsFolders(mac),
            (std::vector<std::string>{"", "/h/.config",
                                      "/h/Library/Application Support"}));
}

// XDG_CONFIG_HOME is left out, so ~/.config is the first usable folder. An empty variable and a
// missing one both have to fall through to the file.
TEST_F(LocalSettingsTest, PasswordPrefersANonEmptyEnvironment) {
  put(dotConfig(), R"({"password":"from-file"})");
  EXPECT_EQ(localPassword(options(std::nullopt, "from-env")), "from-env");
  EXPECT_EQ(localPassword(options(std::nullopt, "")), "from-file");
  EXPECT_EQ(localPassword(options(std::nullopt)), "from-file");
  // With the file gone, the password is that of the zero record.
  std::filesystem::remove(settingsFile(dotConfig()));
  EXPECT_EQ(localPassword(options(std::nullopt)), "");
}

}  // namespace
}  // namespace nuvra
