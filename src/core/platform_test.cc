#include "core/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "core/files.h"

namespace nuvra {
namespace {

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PlatformTest, UserConfigDir) {
  struct Case {
    const char* name;
    Os os;
    std::map<std::string, std::string> env;
    const char* want;  // nullptr: unknown
  } cases[] = {
      {"mac",
       Os::kMac,
       {{"HOME", "/Users/ana"}},
       "/Users/ana/Library/Application Support"},
      {"mac ignores XDG",
       Os::kMac,
       {{"HOME", "/Users/ana"}, {"XDG_CONFIG_HOME", "/x"}},
       "/Users/ana/Library/Application Support"},
      {"mac home with trailing slash",
       Os::kMac,
       {{"HOME", "/Users/ana/"}},
       "/Users/ana/Library/Application Support"},
      {"mac home empty", Os::kMac, {{"HOME", ""}}, nullptr},
      {"mac home unset", Os::kMac, {}, nullptr},
      {"linux default",
       Os::kLinux,
       {{"HOME", "/home/ana"}},
       "/home/ana/.config"},
      {"linux absolute XDG",
       Os::kLinux,
       {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/srv/cfg"}},
       "/srv/cfg"},
      {"linux absolute XDG without HOME",
       Os::kLinux,
       {{"XDG_CONFIG_HOME", "/srv/cfg"}},
       "/srv/cfg"},
      {"linux relative XDG ignored",
       Os::kLinux,
       {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "cfg"}},
       "/home/ana/.config"},
      {"linux empty XDG ignored",
       Os::kLinux,
       {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", ""}},
       "/home/ana/.config"},
      {"linux home empty", Os::kLinux, {{"HOME", ""}}, nullptr},
      {"linux relative XDG and no home",
       Os::kLinux,
       {{"XDG_CONFIG_HOME", "cfg"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = userConfigDir(c.os, fakeEnv(c.env));
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(errHomeUnknown));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PlatformTest, HomeDir) {
  auto home = homeDir(fakeEnv({{"HOME", "/home/ana"}}));
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, "/home/ana");
  EXPECT_FALSE(homeDir(fakeEnv({{"HOME", ""}})).has_value());
  EXPECT_FALSE(homeDir(fakeEnv({})).has_value());
}

TEST(PlatformTest, PlatformName) {
  EXPECT_EQ(platformName(Os::kMac), "darwin");
  EXPECT_EQ(platformName(Os::kLinux), "linux");
#ifdef __APPLE__
  EXPECT_EQ(currentOs(), Os::kMac);
#else
  EXPECT_EQ(currentOs(), Os::kLinux);
#endif
}

TEST(PlatformTest, AbsoluteExecutablePath) {
  struct Case {
    const char* name;
    const char* reported;
    const char* startDir;
    const char* want;  // nullptr: unknown
  } cases[] = {
      {"absolute kept", "/opt/nuvra/nuvra-connector", "/home/ana",
       "/opt/nuvra/nuvra-connector"},
      {"leading dot slash dropped", "./nuvra-connector", "/home/ana",
       "/home/ana/nuvra-connector"},
      {"relative with folder", "bin/nuvra-connector", "/home/ana",
       "/home/ana/bin/nuvra-connector"},
      {"parent folder kept as reported", "../bin/nuvra-connector", "/home/ana",
       "/home/ana/../bin/nuvra-connector"},
      {"root start folder", "./x", "/", "/x"},
      {"nothing reported", "", "/home/ana", nullptr},
      {"start folder unknown", "./x", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = absoluteExecutablePath(c.reported, c.startDir);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(errExecutableUnknown));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PlatformTest, RunningExecutablePathIsThisTest) {
  auto wd = workingDir();
  ASSERT_TRUE(wd.has_value());
  auto path = executablePath(currentOs(), *wd);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_TRUE(isAbsPath(*path));
  auto st = fileStatus(*path);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, FileKind::kRegular);
  EXPECT_EQ(baseName(*path), "nuvra_unit_tests");
}

TEST(PlatformTest, HostNameMatchesSystem) {
  auto name = hostName();
  ASSERT_TRUE(name.has_value());
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(*name, buf);
}

}  // namespace
}  // namespace nuvra
