#include "app/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace nuvra {
namespace {

struct FakeSystem {
  Os os = Os::kLinux;
  std::map<std::string, std::string, std::less<>> env = {{"HOME", "/home/ana"}};
  std::string host = "estacao";
  std::string exe = "/opt/nuvra/nuvra-connector";
  std::vector<std::string> onPath;
  // What launchd calls the session (macOS).
  std::optional<std::string> manager = "Aqua";
  // How often the executable's path was asked for.
  std::shared_ptr<int> exeAsked = std::make_shared<int>(0);

  CommandLineEnv make() const {
    CommandLineEnv s;
    s.os = os;
    s.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.hostName = [this]() -> Result<std::string> { return host; };
    s.executablePath = [this]() -> Result<std::string> {
      ++*exeAsked;
      if (exe.empty()) return fail("desconhecido");
      return exe;
    };
    s.onPath = [this](std::string_view p) {
      return std::find(onPath.begin(), onPath.end(), p) != onPath.end();
    };
    s.sessionManager = [this] { return manager; };
    return s;
  }
};

std::variant<Launch, EarlyExit> readWith(const FakeSystem& fs,
                                         std::vector<std::string> args) {
  return readCommandLine(args, fs.make());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CommandLineTest, EarlyExits) {
  FakeSystem noHome;
  noHome.env.erase("HOME");
  FakeSystem longHost;
  longHost.host = repeat("a", 65);
  FakeSystem normal;

  struct Case {
    const char* name;
    const FakeSystem& sys;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // exact when set
  } cases[] = {
      {"version", normal, {"-version"}, 0, "Nuvra Connector 0.6.1\n", ""},
      {"version wins over a bad name", normal, {"-nome", "", "-version"}, 0,
       "Nuvra Connector 0.6.1\n", ""},
      {"version with HOME unset", noHome, {"--version"}, 0,
       "Nuvra Connector 0.6.1\n", ""},
      {"HOME unset", noHome, {}, 1, "",
       "Não foi possível localizar a pasta de configuração.\n"},
      {"HOME unset wins over a bad name", noHome, {"-nome", "\t"}, 1, "",
       "Não foi possível localizar a pasta de configuração.\n"},
      {"verificar with HOME unset", noHome, {"-verificar"}, 1, "",
       "Não foi possível localizar a pasta de configuração.\n"},
      {"host name over 64 characters", longHost, {}, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
      {"name of spaces only", normal, {"-nome", "   "}, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
      {"65 ç", normal, {"-nome", repeat("ç", 65)}, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
      {"tab inside", normal, {"-nome", "Mac\tda Ana"}, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
      {"no-break space inside", normal, {"-nome", "Mac\u00a0da Ana"}, 1, "",
       "Use um nome de 1 a 64 caracteres.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readWith(c.sys, c.args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(r));
    const EarlyExit& e = std::get<EarlyExit>(r);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, c.err);
  }
}

TEST(CommandLineTest, MalformedAndHelpPrintUsageOnStandardError) {
  FakeSystem fs;
  for (auto [args, status] :
       std::vector<std::pair<std::vector<std::string>, int>>{
           {{"-desconhecida"}, 2}, {{"-nome"}, 2}, {{"-h"}, 0}, {{"-help"}, 0}}) {
    SCOPED_TRACE(args[0]);
    auto r = readWith(fs, args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(r));
    const EarlyExit& e = std::get<EarlyExit>(r);
    EXPECT_EQ(e.status, status);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("-servico-agente"), std::string::npos);
    EXPECT_NE(e.err.find("-verificar"), std::string::npos);
    EXPECT_NE(e.err.find("nome que aparece na conta Nuvra (padrão \"estacao\")"),
              std::string::npos);
  }
}

TEST(CommandLineTest, AcceptedNames) {
  FakeSystem fs;
  FakeSystem noHost;
  noHost.host = "";
  struct Case {
    const char* name;
    const FakeSystem& sys;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"host name by default", fs, {}, "estacao"},
      {"empty host name", noHost, {}, "Meu computador"},
      {"trimmed", fs, {"-nome", "  Mac da Ana \u3000"}, "Mac da Ana"},
      {"64 ç", fs, {"-nome", repeat("ç", 64)}, repeat("ç", 64)},
      {"emoji", fs, {"-nome", "Mac 🚀"}, "Mac 🚀"},
      {"invalid bytes count one each", fs, {"-nome", "ab\xff\xfe"},
       "ab\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readWith(c.sys, c.args);
    ASSERT_TRUE(std::holds_alternative<Launch>(r))
        << std::get<EarlyExit>(r).err;
    EXPECT_EQ(std::get<Launch>(r).name, c.want);
  }
}

TEST(CommandLineTest, DialogKind) {
  FakeSystem linuxDesktop;
  linuxDesktop.env["DISPLAY"] = ":0";
  linuxDesktop.onPath = {"zenity", "kdialog"};
  FakeSystem kdeOnly = linuxDesktop;
  kdeOnly.onPath = {"kdialog"};
  kdeOnly.env.erase("DISPLAY");
  kdeOnly.env["WAYLAND_DISPLAY"] = "wayland-0";
  FakeSystem noDisplay = linuxDesktop;
  noDisplay.env["DISPLAY"] = "";
  FakeSystem noProgram = linuxDesktop;
  noProgram.onPath = {};
  FakeSystem mac;
  mac.os = Os::kMac;
  FakeSystem macOverSsh = mac;
  macOverSsh.env["SSH_CONNECTION"] = "10.0.0.2 52000 10.0.0.1 22";
  FakeSystem macTtyOverSsh = mac;
  macTtyOverSsh.env["SSH_TTY"] = "/dev/ttys001";
  FakeSystem macBackground = mac;
  macBackground.manager = "Background";
  FakeSystem macUnknown = mac;
  macUnknown.manager = std::nullopt;
  FakeSystem macDisplayOverSsh = macOverSsh;
  macDisplayOverSsh.env["DISPLAY"] = ":0";

  struct Case {
    const char* name;
    const FakeSystem& sys;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"zenity first", linuxDesktop, {}, "zenity"},
      {"kdialog on wayland", kdeOnly, {}, "kdialog"},
      {"empty DISPLAY", noDisplay, {}, ""},
      {"no dialog program", noProgram, {}, ""},
      {"mac", mac, {}, "mac"},
      {"mac over SSH: the terminal", macOverSsh, {}, ""},
      {"mac with an SSH terminal: the terminal", macTtyOverSsh, {}, ""},
      {"mac outside the login's graphical session", macBackground, {}, ""},
      {"mac whose session launchd cannot name", macUnknown, {}, ""},
      {"a forwarded display is no mac session", macDisplayOverSsh, {}, ""},
      {"-configurar keeps dialogs", mac, {"-configurar"}, "mac"},
      {"-terminal", mac, {"-terminal"}, ""},
      {"-background", linuxDesktop, {"-background"}, ""},
      {"-projeto", mac, {"-projeto", "/x"}, ""},
      {"-permitir-construir", mac, {"-permitir-construir"}, ""},
      {"a plain word stops parsing before -terminal", mac,
       {"palavra", "-terminal"}, "mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readWith(c.sys, c.args);
    ASSERT_TRUE(std::holds_alternative<Launch>(r));
    EXPECT_EQ(std::get<Launch>(r).dialogKind, c.want);
  }
}

TEST(CommandLineTest, DerivedPathsAndAgentScript) {
  FakeSystem mac;
  mac.os = Os::kMac;
  mac.env["HOME"] = "/Users/ana/";
  auto r = readWith(mac, {"-projeto", "/p", "-permitir-construir", "-configurar"});
  ASSERT_TRUE(std::holds_alternative<Launch>(r));
  const Launch& l = std::get<Launch>(r);
  EXPECT_EQ(l.dir, "/Users/ana/Library/Application Support");
  EXPECT_EQ(l.nuvraDir, "/Users/ana/Library/Application Support/Nuvra");
  EXPECT_EQ(l.configPath,
            "/Users/ana/Library/Application Support/Nuvra/preferences.json");
  EXPECT_EQ(l.statePath,
            "/Users/ana/Library/Application Support/Nuvra/connector.json");
  EXPECT_EQ(l.workspace, "/p");
  EXPECT_TRUE(l.build);
  EXPECT_TRUE(l.setup);
  EXPECT_FALSE(l.background);
  EXPECT_EQ(l.hostScript, "/opt/nuvra/host_service.py");
  // Computed once; the agent script's default comes from the same answer.
  EXPECT_EQ(l.executable, "/opt/nuvra/nuvra-connector");
  EXPECT_EQ(*mac.exeAsked, 1);

  FakeSystem linux;
  linux.env["XDG_CONFIG_HOME"] = "/cfg";
  auto lr = readWith(linux, {"-background", "-servico-agente", ""});
  ASSERT_TRUE(std::holds_alternative<Launch>(lr));
  EXPECT_EQ(std::get<Launch>(lr).statePath, "/cfg/Nuvra/connector.json");
  EXPECT_EQ(std::get<Launch>(lr).hostScript, "");
  EXPECT_TRUE(std::get<Launch>(lr).background);

  FakeSystem unknownExe;
  unknownExe.exe = "";
  auto ur = readWith(unknownExe, {});
  EXPECT_EQ(std::get<Launch>(ur).hostScript, "");
  EXPECT_EQ(std::get<Launch>(ur).executable, "");
  CommandLineEnv notBundled = linux.make();
  notBundled.bundledAgent = "no";
  std::vector<std::string> none;
  auto nr = readCommandLine(none, notBundled);
  EXPECT_EQ(std::get<Launch>(nr).hostScript, "");
  // Start at login still needs it.
  EXPECT_EQ(std::get<Launch>(nr).executable, "/opt/nuvra/nuvra-connector");
}

}  // namespace
}  // namespace nuvra
