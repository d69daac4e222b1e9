// The connector's command line and the values derived from it.
//
// readCommandLine parses the options, answers -h and -version, finds the
// configuration folder, checks the machine name, chooses the dialog kind and
// derives the connector's paths. It touches nothing but what its
// CommandLineEnv gives it, so that both platform forms can be tested on any
// machine; the program's entry fills that from the running system.
#ifndef NUVRA_APP_COMMAND_LINE_H_
#define NUVRA_APP_COMMAND_LINE_H_

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/platform.h"

namespace nuvra {

inline constexpr std::string_view kVersionLine = "Nuvra Connector 0.6.1";

// What readCommandLine needs from the running system.
struct CommandLineEnv {
  Os os = currentOs();
  EnvLookup env = processEnv;
  // The host name; empty or an error gives "Meu computador".
  std::function<Result<std::string>()> hostName;
  // The running executable's absolute path, links not resolved. Asked once.
  std::function<Result<std::string>()> executablePath;
  // Whether a program is found on PATH (for the Linux dialog programs).
  std::function<bool(std::string_view)> onPath;
  // What launchd calls this login's session ("Aqua" for a graphical one);
  // asked on macOS only, when dialogs would be shown.
  std::function<std::optional<std::string>()> sessionManager =
      launchdManagerName;
  // The build setting that makes host_service.py beside the executable the
  // default agent-host script when it is exactly "yes".
  std::string bundledAgent = "yes";
};

// The values handed to the start-up sequence.
struct Launch {
  std::string name;        // trimmed and checked
  std::string workspace;   // -projeto
  std::string hostScript;  // -servico-agente
  // The running executable's absolute path, computed once at start (the
  // working folder of that moment resolves a relative report); empty when
  // unknown. The stable copy for start at login is made from it, and the
  // default of -servico-agente derives from it.
  std::string executable;
  bool build = false;      // -permitir-construir
  bool setup = false;      // -configurar
  bool background = false; // -background
  bool status = false;     // -estado: report and change nothing
  bool verify = false;     // -verificar: try each step, change nothing
  std::string dialogKind;  // "mac", "zenity", "kdialog" or empty: no dialogs
  std::string dir;         // the per-user configuration folder
  std::string nuvraDir;
  std::string configPath;
  std::string statePath;
  std::string statusPath;  // the last connection state (connection_status.h)
};

// Either the values to go on with, or the end of the process: what to write
// on standard output and standard error and the exit status.
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

std::variant<Launch, EarlyExit> readCommandLine(
    std::span<const std::string> args, const CommandLineEnv& sys);

// The dialog kind for a run that may show dialogs, where there is a
// graphical session (guiSession): "mac" on macOS; on Linux "zenity", else
// "kdialog", when the program is on PATH; else empty (the terminal's
// prompts).
std::string defaultDialogKind(
    Os os, const EnvLookup& env,
    const std::function<bool(std::string_view)>& onPath,
    const std::function<std::optional<std::string>()>& sessionManager =
        launchdManagerName);

}  // namespace nuvra

#endif  // NUVRA_APP_COMMAND_LINE_H_
