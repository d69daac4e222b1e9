// The systemd user unit of start at login: its text as systemd-analyze
// reads it, and what switching start at login on and off does with a
// systemctl that answers and one that does not (small scripts standing in
// for systemctl and loginctl, which log their arguments).
#include "background/user_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "background/autostart.h"
#include "core/files.h"
#include "core/process.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

TEST(UserUnitTest, SystemdAnalyzeAcceptsTheUnitForAnOddPath) {
  auto analyze = lookPath("systemd-analyze");
  if (!analyze) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package "
                    "systemd): the unit file is not checked";
  }
  ScopedTempDir dir;
  // A path with what systemd would otherwise read as a word break, a
  // specifier or a variable: each must reach it as it is.
  std::string bin = dir.file("bin dir/nuvra-connector-100%h$HOME");
  std::filesystem::create_directories(dir.file("bin dir"));
  std::filesystem::copy_file("/bin/true", bin);
  auto text = userUnit(bin, dir.file("config %h $HOME \"q\" \\b"));
  ASSERT_TRUE(text) << text.error().text();
  std::string unit = dir.file(std::string(kUserUnitName));
  writeFile(unit, *text);

  ProcessSpec spec;
  spec.program = *analyze;
  spec.args = {"verify", unit};
  spec.in = Stdio::kNull;
  spec.out = Stdio::kCapture;
  spec.err = Stdio::kCapture;
  RunOptions bounds;
  bounds.timeout = std::chrono::seconds(60);
  auto ran = run(spec, CancelToken(), bounds);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(ran->status.success()) << ran->err << "\n" << *text;
  // The check is real: a unit naming a program that is not there fails.
  std::filesystem::remove(bin);
  ran = run(spec, CancelToken(), bounds);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_FALSE(ran->status.success()) << ran->err;
}

TEST(UserUnitTest, TextRunsTheCopyInTheBackground) {
  auto text = userUnit("/h/.config/Nuvra/bin/nuvra-connector-0.6.1",
                       "/h/.config");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Nuvra Connector\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/h/.config/Nuvra/bin/nuvra-connector-0.6.1\" "
            "-background\n"
            "Environment=\"XDG_CONFIG_HOME=/h/.config\"\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(userUnitFile("/h"),
            "/h/.config/systemd/user/nuvra-connector.service");
  // systemd takes no control character anywhere, and no quote, apostrophe
  // or backslash in an executable's name.
  struct Case {
    const char* path;
    const char* config;
  } refused[] = {{"/a\nb", "/h/.config"}, {"/a\tb", "/h/.config"},
                 {"/a\"b", "/h/.config"}, {"/a'b", "/h/.config"},
                 {"/a\\b", "/h/.config"}, {"/h/bin/c", "/h/con\nfig"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    auto got = userUnit(c.path, c.config);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errInvalidUnitPath));
  }
  auto quoted = userUnit("/h/100%", "/h/a\"b\\c%d$e");
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->find("ExecStart=\"/h/100%%\" -background\n"),
            std::string::npos)
      << *quoted;
  EXPECT_NE(
      quoted->find("Environment=\"XDG_CONFIG_HOME=/h/a\\\"b\\\\c%%d$e\"\n"),
      std::string::npos)
      << *quoted;
}

// A user's folders and a systemctl (and loginctl) that log each call.
class UserServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.file("home");
    config = dir.file("home/.config");
    source = dir.file("build/nuvra-connector");
    std::filesystem::create_directories(dir.file("build"));
    std::filesystem::create_directories(dir.file("tools"));
    writeFile(source, "the connector", 0755);
    log = dir.file("calls.log");
    services.systemctl = dir.file("tools/systemctl");
    services.loginctl = dir.file("tools/loginctl");
    services.timeout = std::chrono::milliseconds(5000);
  }

  // answers: whether show-environment succeeds, as a reachable user
  // manager's does.
  void systemd(bool answers, const std::string& enabled = "enabled",
               const std::string& linger = "no") {
    writeFile(services.systemctl,
              "#!/bin/sh\n"
              "echo \"systemctl $*\" >> '" + log + "'\n"
              "case \"$2\" in\n"
              "  show-environment) exit " + (answers ? "0" : "1") + ";;\n"
              "  is-enabled) echo " + enabled + ";;\n"
              "esac\n"
              "exit 0\n",
              0755);
    writeFile(services.loginctl,
              "#!/bin/sh\n"
              "echo \"loginctl $*\" >> '" + log + "'\n"
              "echo " + linger + "\n",
              0755);
  }

  // The calls that change something, in order.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log)) return out;
    std::string text = readFile(log);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      if (line.find("show-environment") == std::string::npos &&
          line.find("is-enabled") == std::string::npos &&
          line.rfind("loginctl", 0) != 0) {
        out.push_back(line);
      }
      at = end + 1;
    }
    return out;
  }

  autostartTarget target() const {
    autostartTarget t;
    t.form = startupForm::desktopEntry;
    t.executable = source;
    t.services = services;
    return t;
  }

  ScopedTempDir dir;
  std::string home, config, source, log;
  userServices services;
};

TEST_F(UserServiceTest, SwitchingOnAndOffWithAnsweringSystemd) {
  systemd(true);
  ASSERT_TRUE(setAutostart(config, home, true, target()));
  std::string unit = userUnitFile(home);
  EXPECT_EQ(readFile(unit), *userUnit(stableExecutablePath(config), config));
  EXPECT_EQ(linkStatus(unit)->perm, 0600u);
  // The desktop entry stays as it was.
  EXPECT_EQ(readFile(desktopStartupFile(config)),
            desktopEntry(stableExecutablePath(config)));
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "systemctl --user daemon-reload",
                           "systemctl --user enable nuvra-connector.service"}));

  std::filesystem::remove(log);
  ASSERT_TRUE(setAutostart(config, home, false, target()));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists(desktopStartupFile(config)));
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "systemctl --user disable nuvra-connector.service",
                           "systemctl --user daemon-reload"}));
}

TEST_F(UserServiceTest, NothingChangesWhereSystemdDoesNotAnswer) {
  struct Case {
    const char* name;
    bool present;  // systemctl exists at all
  } cases[] = {{"systemctl fails", true}, {"no systemctl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    std::filesystem::remove(log);
    systemd(false);
    autostartTarget t = target();
    if (!c.present) t.services->systemctl.clear();
    ASSERT_TRUE(setAutostart(config, home, true, t));
    EXPECT_TRUE(std::filesystem::exists(desktopStartupFile(config)));
    EXPECT_FALSE(std::filesystem::exists(home + "/.config/systemd"));
    EXPECT_EQ(changes(), std::vector<std::string>{});
    ASSERT_TRUE(setAutostart(config, home, false, t));
    EXPECT_EQ(changes(), std::vector<std::string>{});
  }
}

TEST_F(UserServiceTest, SwitchingOffWithoutSystemdStillRemovesOurFiles) {
  systemd(true);
  ASSERT_TRUE(setAutostart(config, home, true, target()));
  // What `systemctl enable` makes, as the real one would.
  std::string wants = home + "/.config/systemd/user/default.target.wants";
  std::filesystem::create_directories(wants);
  std::filesystem::create_symlink(userUnitFile(home),
                                  wants + "/nuvra-connector.service");
  systemd(false);
  ASSERT_TRUE(setAutostart(config, home, false, target()));
  EXPECT_FALSE(std::filesystem::exists(userUnitFile(home)));
  EXPECT_FALSE(std::filesystem::is_symlink(wants + "/nuvra-connector.service"));
}

TEST_F(UserServiceTest, ReadUserUnitTellsEnabledAndLinger) {
  struct Case {
    const char* name;
    bool answers;
    bool present;
    std::string enabled, linger;
    bool wantEnabled;
    std::optional<bool> wantLinger;
  } cases[] = {
      {"enabled, linger off", true, true, "enabled", "no", true, false},
      {"enabled, linger on", true, true, "enabled", "yes", true, true},
      {"disabled", true, true, "disabled", "yes", false, true},
      {"linger unreadable", true, true, "enabled", "maybe", true,
       std::nullopt},
      {"no systemd", false, true, "enabled", "yes", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemd(c.answers, c.enabled, c.linger);
    std::filesystem::create_directories(dirName(userUnitFile(home)));
    if (c.present) writeFile(userUnitFile(home), "[Unit]\n");
    userUnitState s = readUserUnit(CancelToken(), services, home);
    EXPECT_EQ(s.answers, c.answers);
    EXPECT_EQ(s.present, c.present);
    EXPECT_EQ(s.enabled, c.wantEnabled);
    EXPECT_EQ(s.linger, c.wantLinger);
  }
}

}  // namespace
}  // namespace nuvra
