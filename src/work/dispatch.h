// The job dispatcher: carries out one job that the phone app left at the
// central, against the local OpenCode server and inside the shared project.
//
// It decides what the phone app may do on this computer: list the shared
// project's sessions, read a session's messages, create a session, send a
// prompt, interrupt, list the free models; "agent-" jobs go to the agent
// host when the project has one. Every outcome is an answer (status and
// JSON data): execute never fails towards its caller, not even by an
// exception (whatever escapes a job is the 502 answer of its kind), and
// nothing is kept between jobs.
//
// Runs on the connection loop's task, one job at a time; it only reads the
// project record. Every OpenCode request is bound to the job's token, whose
// deadline passing makes the answer 502.
#ifndef NUVRA_WORK_DISPATCH_H_
#define NUVRA_WORK_DISPATCH_H_

#include <string_view>

#include "central/wire.h"
#include "core/cancel.h"
#include "opencode/project.h"
#include "work/result.h"

namespace nuvra {

// The messages of the answers, quoted to the phone app as they are.
inline constexpr std::string_view kInvalidOperation = "Operação inválida.";
inline constexpr std::string_view kModeNotAllowed =
    "Modo não autorizado no PC.";
inline constexpr std::string_view kReadOnlySession =
    "Esta conversa é somente leitura pelo conector.";
inline constexpr std::string_view kOpenCodeNeedsAuth =
    "O OpenCode local precisa de autenticação no PC.";
inline constexpr std::string_view kOutsideProject =
    "Conversa fora do projeto compartilhado.";
inline constexpr std::string_view kNoFreeModel =
    "Nenhum modelo gratuito disponível para essa escolha. Confira os modelos "
    "no OpenCode do PC.";
inline constexpr std::string_view kOpenCodeFailed =
    "O OpenCode local não respondeu à operação.";

// The longest prompt, in characters (each byte of a malformed sequence
// counts as one).
inline constexpr std::size_t kPromptLimit = 16000;

// A session id as the connector accepts it: "ses_" and then 10 to 120 ASCII
// letters or digits, nothing else.
bool validSessionID(std::string_view id);

// Carries out one job. `device` is this computer's machine id. The token
// carries the job's deadline.
jobResult execute(const CancelToken& ctx, const project& p, const workJob& job,
                  std::string_view device);

}  // namespace nuvra

#endif  // NUVRA_WORK_DISPATCH_H_
