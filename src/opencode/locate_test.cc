#include "opencode/locate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/build_config.h"
#include "core/files.h"
#include "support/env_lookup.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using testing::envFrom;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// A shell script at path that notes each run in `marker` and then runs body.
void script(const std::string& path, const std::string& marker,
            const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, "#!/bin/sh\necho ran >> '" + marker + "'\n" + body + "\n",
            0700);
}

std::string resolved(const std::string& path) {
  auto r = resolvePath(path);
  EXPECT_TRUE(r);
  return r ? *r : path;
}

class InstalledOpenCodeTest : public ::testing::Test {
 protected:
  std::string marker() const { return tmp_.file("ran"); }
  bool ran() const { return fs::exists(marker()); }

  openCodeOptions fast() const {
    openCodeOptions o;
    o.versionDeadline = 300ms;
    return o;
  }

  ScopedTempDir tmp_;
};

TEST_F(InstalledOpenCodeTest, VersionOutputDecides) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"2.1", "printf '2.1'", true},
      {"white space and line breaks around", "printf '  2.0.0\\n'", true},
      {"leading line feed", "printf '\\n2.3.4-beta\\n'", true},
      {"a v first", "echo v2.0", false},
      {"the program's name first", "echo 'opencode 2.0.1'", false},
      {"major version 20", "echo 20.1", false},
      {"major version 1", "echo 1.9", false},
      {"just 2", "echo 2", false},
      {"non-zero exit", "echo 2.0; exit 1", false},
      {"only on standard error", "echo 2.0 >&2", false},
      {"killed by a signal", "echo 2.0; kill -9 $$", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp_.file("case" + std::to_string(n++) + "/opencode");
    script(path, marker(), c.body);
    auto got = installedOpenCode(CancelToken(), path, fast());
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, resolved(path));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(errNotOpenCodeV2));
      EXPECT_EQ(got.error().text(), "esse executável não é o OpenCode V2");
    }
  }
}

TEST_F(InstalledOpenCodeTest, SlowVersionCommandFailsAtTheDeadline) {
  std::string path = tmp_.file("slow/opencode");
  script(path, marker(), "sleep 30; echo 2.0");
  auto start = std::chrono::steady_clock::now();
  auto got = installedOpenCode(CancelToken(), path, fast());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errNotOpenCodeV2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(InstalledOpenCodeTest, NameOfTheResolvedFileDecides) {
  struct Case {
    const char* name;
    std::string file;  // the real file, under tmp
    std::string link;  // a link to it that is handed over; empty: none
    bool ok;
  } cases[] = {
      {"plain name", "a/opencode", "", true},
      {"capitals", "b/OpenCode", "", true},
      {"exe form", "c/OPENCODE.EXE", "", true},
      {"cli form", "d/opencode-cli", "", true},
      {"other name", "e/opencode2", "", false},
      {"name with a suffix", "f/opencode.sh", "", false},
      {"link named opencode to a file named opencode elsewhere",
       "g/real/opencode", "g/links/opencode", true},
      {"link named opencode to a file with another name", "h/tool",
       "h/links/opencode", false},
      {"link with another name to opencode", "i/opencode", "i/links/tool",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = tmp_.file(c.file);
    script(file, marker(), "echo 2.0.0");
    std::string handed = file;
    if (!c.link.empty()) {
      handed = tmp_.file(c.link);
      fs::create_directories(fs::path(handed).parent_path());
      fs::create_symlink(file, handed);
    }
    auto got = installedOpenCode(CancelToken(), handed, fast());
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, resolved(file));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(errNotOfficialOpenCode));
      EXPECT_EQ(got.error().text(), "escolha o executável oficial do OpenCode");
    }
  }
}

TEST_F(InstalledOpenCodeTest, UnusablePathsAreMissingWithoutRunningAnything) {
  std::string odd = tmp_.file("a\nb/opencode");
  script(odd, marker(), "echo 2.0");
  std::string cr = tmp_.file("c\rd/opencode");
  script(cr, marker(), "echo 2.0");
  std::string good = tmp_.file("good/opencode");
  script(good, marker(), "echo 2.0");
  fs::create_directories(tmp_.file("dangling"));
  fs::create_symlink(tmp_.file("nowhere/opencode"), tmp_.file("dangling/opencode"));
  std::string relative = fs::relative(good, fs::current_path()).string();

  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"relative path", relative},
      {"line feed in the path", odd},
      {"carriage return in the path", cr},
      {"NUL in the path", good + std::string("\0x", 2)},
      {"empty", ""},
      {"missing file", tmp_.file("missing/opencode")},
      {"dangling link", tmp_.file("dangling/opencode")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = installedOpenCode(CancelToken(), c.path, fast());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errOpenCodeMissing));
    EXPECT_EQ(got.error().text(), "OpenCode V2 não encontrado neste computador");
  }
  EXPECT_FALSE(ran());
}

TEST_F(InstalledOpenCodeTest, CancelledCallerGetsItsOwnError) {
  std::string path = tmp_.file("slow/opencode");
  script(path, marker(), "sleep 30; echo 2.0");
  CancelToken ctx;
  ctx.cancel();
  auto got = installedOpenCode(ctx, path, fast());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errCancelled));
}

class FindOpenCodeTest : public ::testing::Test {
 protected:
  std::string pathDir() const { return tmp_.file("bin"); }
  std::string home() const { return tmp_.file("home"); }
  std::string sys1() const { return tmp_.file("opt/homebrew/bin/opencode"); }
  std::string sys2() const { return tmp_.file("usr/local/bin/opencode"); }

  void executable(const std::string& path, int mode = 0755) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "#!/bin/sh\nexit 0\n", mode);
    chmod(path.c_str(), static_cast<mode_t>(mode));
  }

  openCodeOptions options(bool withHome, std::string path) const {
    std::map<std::string, std::string, std::less<>> vars{{"PATH", path}};
    if (withHome) vars["HOME"] = home();
    openCodeOptions o;
    o.env = envFrom(vars);
    o.systemCandidates = {sys1(), sys2()};
    return o;
  }

  ScopedTempDir tmp_;
};

TEST_F(FindOpenCodeTest, CandidatesInOrder) {
  const std::string onPath = pathDir() + "/opencode";
  const std::string dotOpencode = home() + "/.opencode/bin/opencode";
  const std::string dotLocal = home() + "/.local/bin/opencode";
  executable(onPath);
  executable(dotOpencode);
  executable(dotLocal);
  executable(sys1());
  executable(sys2());

  auto find = [&](bool withHome, std::string path) {
    auto r = findOpenCode(options(withHome, std::move(path)));
    return r ? *r : std::string("error");
  };
  EXPECT_EQ(find(true, "/nonexistent:" + pathDir() + "/"), onPath);
  EXPECT_EQ(find(true, "/nonexistent"), dotOpencode);
  fs::remove(dotOpencode);
  EXPECT_EQ(find(true, ""), dotLocal);
  fs::remove(dotLocal);
  EXPECT_EQ(find(true, ""), sys1());
  executable(dotLocal);
  // Without a home folder the home candidates are relative and passed over.
  EXPECT_EQ(find(false, ""), sys1());
  fs::remove(sys1());
  EXPECT_EQ(find(false, ""), sys2());
  fs::remove(sys2());
  EXPECT_EQ(find(false, ""), "error");
}

TEST_F(FindOpenCodeTest, UnusableCandidatesArePassedOver) {
  executable(home() + "/.opencode/bin/opencode", 0644);
  fs::create_directories(home() + "/.local/bin/opencode");
  executable(sys2());
  fs::create_directories(pathDir() + "/opencode");
  auto r = findOpenCode(options(true, pathDir()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, sys2());

  openCodeOptions o = options(true, pathDir());
  o.systemCandidates = {"", "relative/opencode"};
  EXPECT_FALSE(findOpenCode(o));
}

TEST(InstallationHelpTest, CommandOfEachSystem) {
  ScopedTempDir tmp;
  openCodeOptions o;
  EXPECT_EQ(o.docsUrl, build::kOpenCodeDocsUrl);
  o.docsUrl = "https://example.invalid/docs";

  o.os = Os::kMac;
  o.env = envFrom({{"PATH", tmp.path().string()}});
  auto mac = installationHelpCommand(o);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->program, "/usr/bin/open");
  EXPECT_EQ(mac->args, std::vector<std::string>{"https://example.invalid/docs"});

  o.os = Os::kLinux;
  EXPECT_FALSE(installationHelpCommand(o));
  writeFile(tmp.file("xdg-open"), "#!/bin/sh\n", 0755);
  auto linux = installationHelpCommand(o);
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->program, tmp.file("xdg-open"));
  EXPECT_EQ(linux->args, std::vector<std::string>{"https://example.invalid/docs"});
}

TEST(InstallationHelpTest, LinuxOpensThePageAndIgnoresTheOutcome) {
  ScopedTempDir tmp;
  openCodeOptions o;
  o.os = Os::kLinux;
  o.docsUrl = "https://example.invalid/install";
  o.env = envFrom({{"PATH", tmp.path().string()}});
  writeFile(tmp.file("xdg-open"),
            "#!/bin/sh\nprintf '%s|' \"$@\" > '" + tmp.file("args") +
                "'\nexit 3\n",
            0755);
  openInstallationHelp(CancelToken(), o);
  EXPECT_EQ(readFile(tmp.file("args")), "https://example.invalid/install|");

  // Nothing to run: nothing happens.
  o.env = envFrom({{"PATH", tmp.file("empty")}});
  openInstallationHelp(CancelToken(), o);
}

// xdg-open without a desktop environment runs the browser in the
// foreground: the connector waits for it a short while, then goes on and
// leaves it running (the page stays open for the user).
TEST(InstallationHelpTest, AnOpenerThatKeepsRunningIsLeftToRunOnItsOwn) {
  struct Case {
    const char* name;
    bool cancelled;
    std::chrono::milliseconds least;  // the shortest the call may take
  } cases[] = {
      {"waited for the help wait", false, 300ms},
      {"a cancelled token", true, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    openCodeOptions o;
    o.os = Os::kLinux;
    o.helpWait = 300ms;
    o.env = envFrom({{"PATH", tmp.path().string()}});
    const std::string pidFile = tmp.file("pid");
    writeFile(tmp.file("xdg-open"),
              "#!/bin/sh\necho $$ > '" + pidFile + ".tmp'\nmv '" + pidFile +
                  ".tmp' '" + pidFile + "'\nexec sleep 30\n",
              0755);
    CancelToken ctx;
    if (c.cancelled) ctx.cancel();
    auto started = std::chrono::steady_clock::now();
    openInstallationHelp(ctx, o);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, 10s);

    // The opener runs on: it was neither killed nor waited for to the end.
    pid_t pid = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         pid == 0 && std::chrono::steady_clock::now() < until;) {
      pid = std::atoi(readFile(pidFile).c_str());
      if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(kill(pid, 0), 0) << "the opener was ended";
    // In a group of its own, away from the terminal's interrupt key.
    EXPECT_EQ(getpgid(pid), pid);
    kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace nuvra
