// The persistent agent host: a long-lived child process, the script
// host_service.py under a Python 3 interpreter, to which the connector
// hands the "agent-" jobs of the phone app, one JSON line per job on the
// child's standard input and one JSON answer line back on its standard
// output.
//
// The connector fixes only what it passes and what it accepts: the command
// line (the shared project, a state folder of its own for the project, the
// OpenCode executable, the default and the free models, the models'
// efforts, the build permission), one exchange at a time, answers with the
// status 200, 400 or 502 whose data goes to the phone app as received.
// Anything else (another status, a line that is not such an object, one
// longer than the line cap, an end of output, the job's deadline) stops the
// host and answers the unavailable answer; the next job or heartbeat starts
// a new child.
//
// Ownership and tasks. One owner task (the connection loop's) calls start,
// call and close, never at the same time. The child is bound to no token:
// it outlives the call that started it, until close, which ends its input,
// waits for it at most closeWait, then kills it, and always reaps it. Each
// exchange runs on a task of its own that touches only the child's pipes
// and reports through a one-slot queue; close wakes and joins it before it
// closes the pipes. The child is the leader of a process group of its own:
// the terminal's interrupt key reaches only the connector, which then ends
// the child in order, and a kill reaches whatever the script started.
//
// Errors of start: errAgentOutsideProject, errNoFreeModel, and those of the
// catalogue read, of finding OpenCode and the interpreter (errExecNotFound,
// errExecDot), and of starting the child. The phone app sees only the
// unavailable answer.
#ifndef NUVRA_WORK_AGENT_HOST_H_
#define NUVRA_WORK_AGENT_HOST_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "central/wire.h"
#include "core/build_config.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/platform.h"
#include "core/process.h"
#include "opencode/catalog.h"
#include "opencode/project.h"
#include "work/result.h"

namespace nuvra {

// The script cannot be resolved to an absolute path, or lies inside the
// shared project (links followed).
inline constexpr ErrorId errAgentOutsideProject{
    "instale o serviço de agente fora do projeto compartilhado"};
// The catalogue holds no usable free model for the default.
inline constexpr ErrorId errNoFreeModel{"nenhum modelo gratuito disponível"};

// What the phone app receives for every failure of the agent host.
inline constexpr std::string_view kAgentUnavailable =
    "Serviço de agente indisponível. Confira o OpenCode, Python e os modelos "
    "gratuitos no host.";

struct agentHostOptions {
  // The build setting: "yes" makes python/bin/python3 beside the resolved
  // script the first choice of interpreter.
  std::string bundledAgent = build::kBundledAgent;
  // PATH, for the interpreter search, is read through this.
  EnvLookup env = processEnv;
  // The system whose rules the interpreter search follows, and whether
  // macOS's Command Line Tools are present (asked only when the search
  // finds /usr/bin/python3 there).
  Os os = currentOs();
  std::function<bool()> commandLineTools = [] {
    return commandLineToolsPresent(CancelToken());
  };
  // How long close waits for the child to end once its input has ended.
  std::chrono::milliseconds closeWait{7000};
  // The longest answer line, its line feed included; the reader's buffer
  // has this size and never grows.
  std::size_t lineCap = 1048576;
};

// The state folder of a project: state joined with the 64 lower-case hex
// digits of SHA-256 over the machine id, one zero byte and the project's
// root. Not created here; the script gets its path.
Result<std::string> agentStateFolder(std::string_view state,
                                     std::string_view device,
                                     std::string_view root);

// A model as the command line names it: provider id, "/", model id.
std::string modelReference(const freeRef& m);

// The efforts object: for each model of the catalogue (free or not) that
// offers some of the variants "low", "medium", "high", "xhigh", "max" and
// "minimal", its reference and those variant ids in the model's order;
// compact JSON, keys in ascending order. Empty when no model offers one.
std::string modelEfforts(const std::vector<catalogModel>& catalog);

// One answer line of the script, without its line feed, as the phone app
// receives it: the status and data of a line that is one JSON object whose
// "status" (any letter case) is the integer 200, 400 or 502; none for
// anything else, which stops the host.
std::optional<jobResult> parseHostAnswer(std::string_view line);

class agentHost {
 public:
  // script: the configured path of the agent-host script; state: the folder
  // under which the per-project state folders lie.
  agentHost(std::string script, std::string state,
            agentHostOptions options = {});
  // Closes a running child.
  ~agentHost();
  agentHost(const agentHost&) = delete;
  agentHost& operator=(const agentHost&) = delete;

  // Starts the child unless it runs already. The catalogue is read under
  // ctx; the child itself is bound to no token.
  Status start(const CancelToken& ctx, const project& p,
               std::string_view device);
  // One "agent-" job: starts a stopped host first, then one exchange,
  // waited for until ctx ends. Never fails: every failure is the
  // unavailable answer (502), after which the host is stopped.
  jobResult call(const CancelToken& ctx, const project& p, const workJob& job,
                 std::string_view device);
  // Ends the child: end of input, at most closeWait, then a kill; always
  // reaped. Does nothing when stopped.
  void close();
  bool running() const;

  const std::string& script() const { return script_; }
  const std::string& state() const { return state_; }

  // The interpreter that runs the script once its path is resolved: the
  // bundled one beside it when the build bundles one and it exists, else
  // python3, then python, on the PATH; one inside the project p is passed
  // over for the next. Runs nothing.
  Result<std::string> interpreter(const project& p,
                                  const std::string& resolvedScript) const;

  struct channel;

 private:
  std::string script_;
  std::string state_;
  agentHostOptions options_;
  // The running child; empty while stopped.
  Process cmd_;
  // Its pipes and the answer reader, shared with the exchange task.
  std::shared_ptr<channel> io_;
  // The last exchange's task; joined before the next one and by close.
  std::thread exchange_;
};

}  // namespace nuvra

#endif  // NUVRA_WORK_AGENT_HOST_H_
