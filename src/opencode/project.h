// The shared project as the connection loop and the jobs see it, and the
// connector's dealings with the local OpenCode server for it: probing,
// starting, and calling its API.
//
// Ownership. The main task owns the one project record and is its only
// writer; startOpenCode fills in `endpoint` and `password`, and keeps the
// server it started in `server`. serviceStatus, call and models only read
// the record and may run on any task.
//
// The HTTP clients for the local server are made once at start
// (openCodeClients) and shared by every copy of the record: `local` for the
// probe (1 s to connect, 2 s in all, 65536 bytes read) and `projectClient`
// for API calls (1 s to connect, 9 s in all, 6 MiB read), on one connection
// pool, never through a proxy, never following a redirect. Both are safe for
// concurrent use.
//
// Errors. call passes on a transport error as the HTTP client gives it
// (http::errTimeout, http::errTransport, or the token's errCancelled /
// errDeadline), a requestError for a status other than 200 (other than 2xx
// for a call without a target; isRevoked tells a refused password), and the JSON errors of a payload that does not decode
// (json::errSyntax, json::errType, errNoPayload, errAnswerTooLarge).
// startOpenCode answers errOpenCodeMissing when nothing answers and no
// executable exists, and the texts below otherwise.
#ifndef NUVRA_OPENCODE_PROJECT_H_
#define NUVRA_OPENCODE_PROJECT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "opencode/catalog.h"
#include "opencode/locate.h"
#include "opencode/options.h"

namespace nuvra {

// An answer of the API is read up to this many bytes; its first JSON value
// must end within them.
inline constexpr std::size_t kAnswerCap = 6291456;
// The probe reads at most this many bytes of the info answer.
inline constexpr std::size_t kInfoCap = 65536;

// A 200 answer without the "data" member where a payload was expected.
inline constexpr ErrorId errNoPayload{"resposta do OpenCode sem dados"};
// A 200 answer longer than kAnswerCap whose first value is cut off there.
inline constexpr ErrorId errAnswerTooLarge{
    "resposta do OpenCode grande demais"};

// A server answered at the endpoint but is not a ready OpenCode that
// accepts the password.
inline constexpr ErrorId errNotAuthenticated{
    "foi encontrado um serviço local, mas o OpenCode não pôde ser "
    "autenticado. Confira a configuração do OpenCode."};
// Nothing is sent to a local server that is not this user's: another user
// of the computer could listen on the OpenCode port and collect the
// password, the project's path and the phone app's prompts. The listener on
// the port belongs to another user.
inline constexpr ErrorId errPortOfOtherUser{
    "foi encontrado um serviço local, mas a porta do OpenCode é de outro "
    "usuário deste computador; a senha não foi enviada. Confira a "
    "configuração do OpenCode."};
// Whose the listener on the port is cannot be told.
inline constexpr ErrorId errListenerOwnerUnknown{
    "foi encontrado um serviço local, mas não foi possível saber de qual "
    "usuário deste computador é a porta do OpenCode; a senha não foi "
    "enviada. Confira a configuração do OpenCode."};
// The server the connector started ended before it answered.
inline constexpr ErrorId errDidNotStart{
    "o OpenCode não iniciou; abra-o no computador e tente de novo"};
// The server the connector started did not answer in time.
inline constexpr ErrorId errSlowStart{
    "o OpenCode demorou para iniciar; tente novamente"};
// The server the connector started, which had answered before, still runs
// but did not answer the probe.
inline constexpr ErrorId errNotAnswering{
    "o OpenCode não respondeu; tente novamente"};

// The two HTTP clients for the local server and the settings that steer
// the connector's dealings with OpenCode. Made once when the program starts.
class openCodeClients {
 public:
  explicit openCodeClients(openCodeOptions options = {});

  const http::Client& local() const { return local_; }
  const http::Client& projectClient() const { return projectClient_; }
  // projectClient's twin that reads no answer body, for calls that need no
  // payload.
  const http::Client& projectClientNoBody() const { return noBody_; }
  const openCodeOptions& options() const { return options_; }
  // What "--version" of each executable told, for the whole run.
  versionMemo& versions() const { return versions_; }

 private:
  openCodeOptions options_;
  mutable versionMemo versions_;
  http::ConnectionPool pool_;
  http::Client local_;
  http::Client projectClient_;
  http::Client noBody_;
};

// The long-lived agent host, when one is configured; defined with the work
// that runs "agent-" jobs.
class agentHost;
class Process;

// What the probe of the info call found.
struct serviceState {
  bool ready = false;     // 200 with a version and a process id above 0
  bool occupied = false;  // some HTTP answer came back, or see `withheld`
  // A listener took the connection but the request was kept back, since it
  // is not this user's (errPortOfOtherUser) or whose it is cannot be told
  // (errListenerOwnerUnknown); `occupied` is then true.
  std::optional<Error> withheld;
};

// Whether a request may go to the local server behind a connection: only
// when the listener there is this user's. errPortOfOtherUser or
// errListenerOwnerUnknown otherwise.
Status ownListenerOnly(const openCodeOptions& opts,
                       const http::ConnectedPeer& peer);

// A JSON request body, as the connector's JSON writers produce it.
class requestBody {
 public:
  requestBody(const json::Map& m) : text_(m.encode()) {}
  requestBody(json::Writer&& w) : text_(w.take()) {}
  requestBody(const json::RawValue& r)
      : text_(r.missing() ? "null" : r.text()) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Where the payload of an answer goes: a decoder given the "data" member.
using callTarget = std::function<Status(const json::Value&)>;

template <typename T>
callTarget into(T& out, json::DecodeFn<T> fn) {
  return [&out, fn](const json::Value& v) { return fn(v, out); };
}

// The body of a 200 answer of the API as call reads it when it has a target
// (at most kAnswerCap bytes, possibly the start of a longer answer): the
// first JSON value, which must be an object (or null), and its "data" member
// handed to target. Errors: json::errSyntax, json::errType, errNoPayload, and those
// of target.
Status decodeEnvelope(std::string body, const callTarget& target);

// Whether the body of a 200 info answer (at most kInfoCap bytes) tells a
// ready server: its first JSON value decodes as an info answer with a
// version and a process id above 0.
bool readyInfo(std::string body);

struct project;

// The OpenCode executable a start would use: the one the user located,
// tested in place (none when it is gone), or else the first findOpenCode
// answers. Runs nothing.
std::optional<std::string> chooseExecutable(const project& p);

// The local server's address: the default, the settings' port, then what
// "service status" of exe prints (run under ctx), each overriding the one
// before when it is usable.
std::string resolveEndpoint(const CancelToken& ctx,
                            const std::optional<std::string>& exe,
                            const openCodeOptions& opts);

// Whether exe, an executable chooseExecutable(p) answered, may be started
// for p: its "--version" tells OpenCode V2, asked once per file in a run
// (the clients' versions()). Otherwise the one the user located (p's
// `executable`) fails with errNotOpenCodeV2, and one found on its own
// counts as missing: errOpenCodeMissing, joined with errOpenCodePassedOver,
// whose text names the file and why it was passed over. The end of ctx is
// answered as ctx's own error.
Status vetExecutable(const CancelToken& ctx, const project& p,
                     const std::string& exe);

// The executable a start would run for p, vetted: chooseExecutable, then
// vetExecutable; errOpenCodeMissing when there is none. Starts nothing but
// "--version".
Result<std::string> vettedExecutable(const CancelToken& ctx, const project& p);

struct project {
  // The agent host, or none. Shared, so that a copy of the record taken for
  // a probe or a job refers to the same host.
  std::shared_ptr<agentHost> host;
  // The canonical project folder.
  std::string root;
  // OpenCode may use tools that change files.
  bool build = false;
  // The local server's password; possibly empty.
  std::string password;
  // startOpenCode drew `password`: no later run can know it, so a server
  // started with it ends with the connector, however the connector ends.
  bool passwordDrawn = false;
  // The local server's address; empty until startOpenCode resolves it.
  std::string endpoint;
  // The OpenCode executable the user located; possibly empty.
  std::string executable;
  // The server that startOpenCode started, for as long as it has not been
  // seen to end; none otherwise. While it lives no other is started, however
  // slow it is to come up or to answer one probe: at most one server of the
  // connector's making is alive, and none is killed for being slow. Once it
  // has ended (it is reaped on its own) the next call drops it and may start
  // another. Copies of the record share it; only the owner's task changes
  // it (startOpenCode, stopServer, releaseServer).
  std::shared_ptr<Process> server;
  // `server` has not been found ready by any probe yet. Whoever probes the
  // server on the owner's task and finds it ready clears it.
  bool starting = false;

  // Not part of the record proper: the clients and settings shared by every
  // copy, made once at start. Every operation below but base() needs them.
  std::shared_ptr<const openCodeClients> clients;

  // `endpoint`, or the default address while it is empty.
  std::string base() const;

  // Probes GET /api/info with `local`, with the password when there is one.
  // Never fails: nothing answering is (false, false).
  serviceState serviceStatus(const CancelToken& ctx) const;

  // One API call: method and path (beginning with "/", maybe with a query)
  // under base(); the project folder in "x-opencode-directory"; the body as
  // JSON with "Content-Type: application/json" when given; Basic
  // authentication when there is a password. With a target only status
  // 200 succeeds and the target gets the envelope's "data"; without one any
  // 2xx succeeds and the answer is not read.
  Status call(const CancelToken& ctx, std::string_view method,
              std::string_view path,
              const std::optional<requestBody>& body = std::nullopt,
              const callTarget& target = nullptr) const;

  // The model catalogue, read after each of the catalogue waits until it is
  // not empty; empty after the last read is no failure. The first failed
  // read is answered at once; cancellation ends a wait at once.
  Result<std::vector<catalogModel>> models(const CancelToken& ctx) const;
};

// Makes sure an OpenCode server answers for the project: resolves
// `endpoint` when it is empty (default, settings' port, "service status"),
// probes it, and when nothing answers vets the executable (vetExecutable:
// errNotOpenCodeV2 or errOpenCodeMissing, nothing started) and starts
// "serve" with the password
// (generated when empty) in its environment and waits for it to answer.
// A server started here is bound to ctx: it is killed when ctx ends and is
// always reaped. It is kept in `server`, also when it has not answered by
// the end of the waits (`starting`, errSlowStart): while it lives, a later
// call probes it and starts nothing (errSlowStart while it has never been
// ready, errNotAnswering after), and only once it has ended may a later
// call start another.
Status startOpenCode(const CancelToken& ctx, project& p);

// The end of the server that startOpenCode started, when the connector
// ends. stopServer kills it and waits until it is reaped; releaseServer
// lets it run on without the connector. Both leave `server` empty.
void stopServer(project& p);
void releaseServer(project& p);

// 32 random bytes in URL-safe base64 without padding: 43 characters.
Result<std::string> generatePassword();

}  // namespace nuvra

#endif  // NUVRA_OPENCODE_PROJECT_H_
