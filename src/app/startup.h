// The start-up sequence: everything between reading the command line and
// the connection loop, and the exit status when the loop ends.
//
// `startUp` decides whether a silent start at login may go on, asks for
// consent to the terms, creates the managed workspace, applies or asks for
// the shared project, the build permission and the start at login, records
// the answers, takes the single-instance lock, builds the shared project
// record, makes sure an OpenCode server answers (letting the user locate
// OpenCode through dialogs when it is missing), and runs the loop with the
// start-up action and the keep-running test.
//
// It answers the process's exit status: 0 for every orderly end (terms
// declined, another connector running, a silent start that may not go on,
// the user ending the run with Ctrl+C or SIGTERM at any point, every end of
// a background run), 1 for -permitir-construir without -projeto. A start-up
// failure never returns: `fatal` writes "Nuvra:" and the error's text on
// standard error (and shows it in a dialog when dialogs are on), then ends
// the process at once with status 1, without cancelling the root token, so
// that an OpenCode server still starting outlives it. Runs on the main task;
// the only task it starts shows the start-up action's failure dialog and is
// joined before it returns.
#ifndef NUVRA_APP_STARTUP_H_
#define NUVRA_APP_STARTUP_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "app/command_line.h"
#include "app/loop.h"
#include "background/user_service.h"
#include "central/client.h"
#include "core/cancel.h"
#include "core/line_reader.h"
#include "opencode/project.h"
#include "work/agent_host.h"

namespace nuvra {

inline constexpr std::string_view kTermsDeclinedLine =
    "Configuração cancelada. Nenhuma pasta foi criada.";
inline constexpr std::string_view kAutostartQuestion =
    "Iniciar o Nuvra ao entrar no computador?\n\nO conector e o serviço local "
    "do OpenCode poderão rodar em segundo plano, no seu usuário. O projeto "
    "compartilhado continuará acessível à sua conta Nuvra enquanto o "
    "computador estiver ligado e você estiver conectado. Você pode desativar "
    "na configuração do conector.";
inline constexpr std::string_view kBuildWithoutProjectLine =
    "Informe -projeto junto com -permitir-construir.";
inline constexpr std::string_view kBuildOnLine =
    "Construir ligado. O OpenCode local pode usar ferramentas com os "
    "privilégios do seu usuário.";
inline constexpr std::string_view kLocateQuestion =
    "O OpenCode V2 não foi encontrado. Já tem o executável instalado? Escolha "
    "Sim para localizá-lo ou Não para abrir as instruções oficiais de "
    "instalação.";
inline constexpr std::string_view kAutostartOnLine =
    "Iniciar ao entrar no computador: ativado.";
inline constexpr std::string_view kAutostartFailedDialog =
    "Não foi possível ativar o início automático. Use Configurar Nuvra para "
    "tentar novamente.";

inline constexpr ErrorId errRelativeAgentScript{
    "informe o caminho absoluto do serviço de agente"};

// What the sequence needs from the program's entry.
struct startupEnv {
  // The root token, cancelled by interrupt and terminate.
  CancelToken ctx;
  // Cancels ctx and gives the signals back their default action; the last
  // step of every orderly end. Safe to call more than once.
  std::function<void()> stop;
  // The one reader of standard input.
  LineReader* reader = nullptr;
  // The central's client.
  const cloud* central = nullptr;
  // The clients and settings for the local OpenCode server.
  std::shared_ptr<const openCodeClients> openCode;
  // nullptr: standard output and standard error.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  loopOptions loop;
  // The agent host's, when one is configured.
  agentHostOptions agentHost;
  // The user's systemd, which start at login also uses on Linux when it
  // answers; none: the desktop entry alone.
  std::optional<userServices> systemd;
};

int startUp(const Launch& launch, startupEnv& env);

}  // namespace nuvra

#endif  // NUVRA_APP_STARTUP_H_
