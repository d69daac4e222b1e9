#include "app/command_line.h"

#include "app/connection_status.h"
#include "app/flags.h"
#include "app/option_texts.h"
#include "background/autostart.h"
#include "core/files.h"
#include "core/unicode.h"

namespace nuvra {
namespace {

constexpr std::string_view kProgram = "nuvra-connector";
constexpr std::size_t kMaxNameRunes = 64;

bool validName(std::string_view name) {
  std::size_t n = runeCount(name);
  return n >= 1 && n <= kMaxNameRunes && allPrintable(name);
}

}  // namespace

std::string defaultDialogKind(
    Os os, const EnvLookup& env,
    const std::function<bool(std::string_view)>& onPath,
    const std::function<std::optional<std::string>()>& sessionManager) {
  if (!guiSession(os, env, sessionManager)) return "";
  if (os == Os::kMac) return "mac";
  for (const char* program : {"zenity", "kdialog"}) {
    if (onPath(program)) return program;
  }
  return "";
}

std::variant<Launch, EarlyExit> readCommandLine(
    std::span<const std::string> args, const CommandLineEnv& sys) {
  std::string name = "Meu computador";
  if (sys.hostName) {
    if (Result<std::string> h = sys.hostName(); h && !h->empty()) name = *h;
  }
  Launch l;
  if (sys.executablePath) {
    if (Result<std::string> exe = sys.executablePath()) l.executable = *exe;
  }
  if (sys.bundledAgent == "yes" && !l.executable.empty()) {
    l.hostScript = joinPath({dirName(l.executable), kAgentScriptName});
  }
  l.name = name;
  bool terminal = false;
  bool version = false;
  FlagSet flags;
  auto help = [](std::string_view opt) { return std::string(optionHelp(opt)); };
  flags.text("nome", &l.name, help("nome"));
  flags.text("projeto", &l.workspace, help("projeto"));
  flags.text("servico-agente", &l.hostScript, help("servico-agente"));
  flags.toggle("permitir-construir", &l.build, help("permitir-construir"));
  flags.toggle("configurar", &l.setup, help("configurar"));
  flags.toggle("terminal", &terminal, help("terminal"));
  flags.toggle("background", &l.background, help("background"));
  flags.toggle("version", &version, help("version"));
  flags.toggle("estado", &l.status, help("estado"));
  flags.toggle("verificar", &l.verify, help("verificar"));

  Result<FlagSet::Outcome> parsed = flags.parse(args);
  if (!parsed) {
    return EarlyExit{2, "", parsed.error().text() + "\n" + flags.usage(kProgram)};
  }
  if (*parsed == FlagSet::Outcome::kHelp) {
    return EarlyExit{0, "", flags.usage(kProgram)};
  }
  if (version) return EarlyExit{0, std::string(kVersionLine) + "\n", ""};

  Result<std::string> dir = userConfigDir(sys.os, sys.env);
  if (!dir) {
    return EarlyExit{1, "",
                     "Não foi possível localizar a pasta de configuração.\n"};
  }
  l.name = std::string(trimSpace(l.name));
  if (!validName(l.name)) {
    return EarlyExit{1, "", "Use um nome de 1 a 64 caracteres.\n"};
  }

  bool dialogs = !l.background && !terminal && l.workspace.empty() && !l.build;
  if (dialogs) {
    l.dialogKind = defaultDialogKind(
        sys.os, sys.env,
        sys.onPath ? sys.onPath : [](std::string_view) { return false; },
        sys.sessionManager ? sys.sessionManager
                           : [] { return std::optional<std::string>(); });
  }
  l.dir = *dir;
  l.nuvraDir = joinPath({l.dir, "Nuvra"});
  l.configPath = joinPath({l.nuvraDir, "preferences.json"});
  l.statePath = joinPath({l.nuvraDir, "connector.json"});
  l.statusPath = joinPath({l.nuvraDir, kStatusFileName});
  return l;
}

}  // namespace nuvra
