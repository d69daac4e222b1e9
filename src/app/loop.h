// The connection loop: what the connector does for as long as it runs after
// start-up.
//
// `run` makes sure the machine holds credentials (the state file, or a new
// pairing), announces itself, and then ticks every 2 s: a heartbeat to the
// central when one is due (the first at once, then 24 s after the previous
// heartbeat round), reporting whether OpenCode answers for the shared
// project (starting it when it does not); on every other tick a poll for
// one job, carried out by `execute` under a 9 s deadline and answered
// through "/result". It prints a line when the connection comes up or goes
// down, forgets the credentials when the central revokes them, and returns
// when its token ends, when `keepRunning` says so, or on a revocation.
//
// Returns: nothing when keepRunning answered no, or when a background start
// found its credentials disowned (the state file is then deleted); the
// token's error (errCancelled) when ctx was cancelled or the status dialog
// closed; errRevoked after a 401 (the state file deleted); the deletion's
// error when the state file could not be deleted; the state file's and
// pairing's errors.
//
// Everything runs on the calling task but the status dialog, which runs on
// a task of its own and shares only the window token. On every way out the
// window token is cancelled (closing the dialog), the dialog's task is
// joined and the agent host is closed.
#ifndef NUVRA_APP_LOOP_H_
#define NUVRA_APP_LOOP_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "central/client.h"
#include "central/pairing.h"
#include "core/cancel.h"
#include "core/error.h"
#include "opencode/project.h"
#include "setup/dialog.h"

namespace nuvra {

inline constexpr ErrorId errRevoked{
    "acesso revogado; execute novamente para parear"};

inline constexpr std::string_view kStartedLine =
    "Conector iniciado. Mantenha esta janela aberta. Use Ctrl+C para parar.";
inline constexpr std::string_view kOnlineLine =
    "Computador online na sua conta Nuvra.";
inline constexpr std::string_view kOfflineLine =
    "Sem conexão com a central. Tentando novamente.";
inline constexpr std::string_view kStatusDialogText =
    "Conector em execução.\n\nUse Dalo no PC pelo celular. Para desconectar, "
    "feche esta janela ou toque em OK.";

struct loopOptions {
  std::chrono::milliseconds tick{2000};
  // Between the end of a heartbeat round and the next heartbeat.
  std::chrono::milliseconds heartbeatGap{24000};
  // Before the proof poll of a background start is tried again.
  std::chrono::milliseconds proofRetry{20000};
  // The time one job may take.
  std::chrono::milliseconds jobDeadline{9000};
  // Where the lines go; nullptr: standard output.
  std::ostream* out = nullptr;
  // Shows the status dialog until it closes or the token ends. Empty: the
  // "info" dialog of the desktop.
  std::function<void(const CancelToken&, const std::string&)> showInfo;
  pairOptions pairing;
  // Where the last connection state reached is written when it changes
  // (connection_status.h); empty: nowhere.
  std::string statusPath;
};

// `work` belongs to the caller's task; startOpenCode may fill in its
// endpoint and password. `startup` runs at most once, after the first
// heartbeat that succeeded; `keepRunning` is asked before each heartbeat.
Status run(const CancelToken& ctx, const cloud& central, std::string_view name,
           const std::string& statePath, project& work, const desktop& gui,
           std::function<void()> startup, std::function<bool()> keepRunning,
           bool background, const loopOptions& opts = {});

}  // namespace nuvra

#endif  // NUVRA_APP_LOOP_H_
