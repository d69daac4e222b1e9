#include "opencode/project.h"

#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/crypto.h"
#include "core/platform.h"
#include "core/process.h"
#include "opencode/locate.h"
#include "opencode/opencode.h"
#include "opencode/settings.h"

namespace nuvra {
namespace {

using std::chrono::milliseconds;

http::ClientOptions loopbackClient(const http::ConnectionPool& pool,
                                   const openCodeOptions& opts,
                                   milliseconds timeout, std::size_t cap) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.connectTimeout = opts.connectTimeout;
  o.proxy = http::ProxyMode::none;
  o.bodyCap = cap;
  o.pool = pool;
  return o;
}

http::BasicAuth basicAuth(const std::string& password) {
  return http::BasicAuth{std::string(kOpenCodeUser), password};
}

// Keeps every request to the local server, and the password with it, from
// a listener that is not this user's.
std::function<Status(const http::ConnectedPeer&)> ownListener(
    const std::shared_ptr<const openCodeClients>& clients) {
  return [clients](const http::ConnectedPeer& peer) {
    return ownListenerOnly(clients->options(), peer);
  };
}

bool isWithheld(const Error& err) {
  return err.is(errPortOfOtherUser) || err.is(errListenerOwnerUnknown);
}

}  // namespace

Status ownListenerOnly(const openCodeOptions& opts,
                       const http::ConnectedPeer& peer) {
  if (peer.port < 1 || peer.port > 65535) {
    return fail(Error(errListenerOwnerUnknown));
  }
  auto port = static_cast<std::uint16_t>(peer.port);
  listenerHolder holder = opts.holderOf
                              ? opts.holderOf(peer.address, port)
                              : loopbackListenerHolder(opts.os, peer.address,
                                                       port);
  switch (holder) {
    case listenerHolder::kSelf:
      return {};
    case listenerHolder::kOtherUser:
      return fail(Error(errPortOfOtherUser));
    case listenerHolder::kUnknown:
      break;
  }
  return fail(Error(errListenerOwnerUnknown));
}

// The chosen executable, tested in place, or else the first one found. A
// chosen executable that is gone means none, whatever else exists.
std::optional<std::string> chooseExecutable(const project& p) {
  const openCodeOptions& opts = p.clients->options();
  if (!p.executable.empty()) {
    auto found = lookPath(p.executable, opts.env("PATH").value_or(""));
    if (!found) return std::nullopt;
    return *found;
  }
  auto found = findOpenCode(opts);
  if (!found) return std::nullopt;
  return *found;
}

// An older OpenCode reads its password from another variable and would
// serve without one: only a V2 executable is started.
Status vetExecutable(const CancelToken& ctx, const project& p,
                     const std::string& exe) {
  const openCodeOptions& opts = p.clients->options();
  auto v = p.clients->versions().check(ctx, exe, opts);
  if (!v) return fail(std::move(v.error()));
  if (v->v2) return {};
  // The user's own choice is reported as theirs; one found on its own is
  // passed over as if there were none, so that start-up offers to locate
  // or install OpenCode.
  if (!p.executable.empty()) return fail(Error(errNotOpenCodeV2));
  return fail(Error::join(
      Error(errOpenCodeMissing),
      Error(errOpenCodePassedOver, "o OpenCode encontrado em " + exe +
                                       " foi ignorado: " + v->reason)));
}

Result<std::string> vettedExecutable(const CancelToken& ctx,
                                     const project& p) {
  std::optional<std::string> exe = chooseExecutable(p);
  if (!exe) return fail(Error(errOpenCodeMissing));
  if (auto st = vetExecutable(ctx, p, *exe); !st) {
    return fail(std::move(st.error()));
  }
  return *exe;
}

// The default address, the settings' port, then what "service status" of
// the executable prints, each overriding the one before when it is usable.
std::string resolveEndpoint(const CancelToken& ctx,
                            const std::optional<std::string>& exe,
                            const openCodeOptions& opts) {
  std::string endpoint(kDefaultEndpoint);
  serviceSettings settings = localSettings(opts);
  if (settings.Port >= 1 && settings.Port <= 65535) {
    endpoint = "http://127.0.0.1:" + std::to_string(settings.Port);
  }
  if (!exe) return endpoint;

  auto ran = runOpenCodeCommand(ctx, *exe, openCodeStatusArgs(),
                                opts.statusDeadline);
  if (ran && ran->status.success()) {
    std::string url = loopbackURL(ran->out);
    if (!url.empty()) endpoint = url;
  }
  return endpoint;
}

namespace {

// Whether the server an earlier call started still runs. One that has ended
// was reaped by its own waiter; it is dropped, so that a new start may go.
bool serverRuns(project& p) {
  if (!p.server) return false;
  if (p.server->valid() && !p.server->tryWait()) return true;
  p.server.reset();
  p.starting = false;
  return false;
}

}  // namespace

void stopServer(project& p) {
  if (!p.server) return;
  std::shared_ptr<Process> server = std::move(p.server);
  p.starting = false;
  if (!server->valid()) return;
  server->kill();
  (void)server->wait(CancelToken());
}

void releaseServer(project& p) {
  if (!p.server) return;
  std::shared_ptr<Process> server = std::move(p.server);
  p.starting = false;
  if (server->valid()) server->detach();
}

openCodeClients::openCodeClients(openCodeOptions options)
    : options_(std::move(options)),
      local_(loopbackClient(pool_, options_, options_.probeTimeout, kInfoCap)),
      projectClient_(
          loopbackClient(pool_, options_, options_.callTimeout, kAnswerCap)),
      noBody_(loopbackClient(pool_, options_, options_.callTimeout, 0)) {}

Status decodeEnvelope(std::string body, const callTarget& target) {
  json::Parser parser;
  auto value = parser.parseOwned(std::move(body), json::Mode::kFirst);
  if (!value) return fail(std::move(value.error()));
  if (!value->isNull() && value->type() != json::Type::kObject) {
    return fail(Error(json::errType, "resposta do OpenCode não é um objeto"));
  }
  auto payload = value->member(kEnvelopeMember);
  if (!payload) return fail(Error(errNoPayload));
  return target(*payload);
}

bool readyInfo(std::string body) {
  json::Parser parser;
  auto value = parser.parseOwned(std::move(body), json::Mode::kFirst);
  infoAnswer info;
  return value && decodeInfoAnswer(*value, info) && !info.Version.empty() &&
         info.PID > 0;
}

std::string project::base() const {
  return endpoint.empty() ? std::string(kDefaultEndpoint) : endpoint;
}

serviceState project::serviceStatus(const CancelToken& ctx) const {
  assert(clients && "a project record needs the shared clients");
  http::Request req;
  req.method = "GET";
  req.url = base() + std::string(kInfoPath);
  if (!password.empty()) req.basicAuth = basicAuth(password);
  req.beforeSend = ownListener(clients);
  req.bodyOnlyIf200 = true;
  auto resp = clients->local().send(ctx, req);
  if (!resp) {
    serviceState state;
    if (isWithheld(resp.error())) {
      state.occupied = true;
      state.withheld = resp.error();
    }
    return state;
  }
  serviceState state;
  state.occupied = true;
  // Only the first kInfoCap bytes were read; a value cut off there fails.
  if (resp->status == 200) state.ready = readyInfo(std::move(resp->body));
  return state;
}

Status project::call(const CancelToken& ctx, std::string_view method,
                     std::string_view path,
                     const std::optional<requestBody>& body,
                     const callTarget& target) const {
  assert(clients && "a project record needs the shared clients");
  http::Request req;
  req.method = std::string(method);
  req.url = base() + std::string(path);
  req.headers.emplace_back(std::string(kDirectoryHeader), root);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->text();
  }
  if (!password.empty()) req.basicAuth = basicAuth(password);
  req.beforeSend = ownListener(clients);
  req.bodyOnlyIf200 = true;

  const http::Client& client =
      target ? clients->projectClient() : clients->projectClientNoBody();
  auto resp = client.send(ctx, req);
  if (!resp) return fail(std::move(resp.error()));
  // An answer that is not read may come with any success status (OpenCode
  // answers an interrupt with 204 No Content); a payload needs 200.
  bool ok = target ? resp->status == 200
                   : resp->status >= 200 && resp->status <= 299;
  if (!ok) return fail(requestError(resp->status));
  if (!target) return {};

  // Only the first kAnswerCap bytes were read. What follows the first value
  // does not count, so a longer answer fails only when that value is cut
  // off.
  const bool cut = resp->truncated;
  auto st = decodeEnvelope(std::move(resp->body), target);
  if (!st && cut && st.error().is(json::errSyntax)) {
    return fail(Error(errAnswerTooLarge));
  }
  return st;
}

Result<std::vector<catalogModel>> project::models(
    const CancelToken& ctx) const {
  std::vector<catalogModel> list;
  for (milliseconds wait : clients->options().catalogWaits) {
    if (ctx.waitFor(wait)) return fail(*ctx.err());
    list.clear();
    auto st = call(ctx, "GET", kModelPath, std::nullopt,
                   into(list, decodeCatalog));
    if (!st) return fail(std::move(st.error()));
    if (!list.empty()) break;
  }
  return list;
}

Result<std::string> generatePassword() {
  auto bytes = randomBytes(32);
  if (!bytes) return fail(std::move(bytes.error()));
  return base64Url(*bytes);
}

Status startOpenCode(const CancelToken& ctx, project& p) {
  assert(p.clients && "a project record needs the shared clients");
  const openCodeOptions& opts = p.clients->options();
  std::optional<std::string> exe = chooseExecutable(p);
  if (p.endpoint.empty()) p.endpoint = resolveEndpoint(ctx, exe, opts);

  serviceState state = p.serviceStatus(ctx);
  if (state.ready) {
    p.starting = false;
    return {};
  }
  if (state.withheld) return fail(*state.withheld);
  if (state.occupied) return fail(Error(errNotAuthenticated));
  // A probe cut short by the caller says nothing about the server.
  if (ctx.done()) return fail(*ctx.err());
  // The server started earlier is slow to come up, or missed this probe:
  // it is waited for, never replaced while it lives.
  if (serverRuns(p)) {
    return fail(Error(p.starting ? errSlowStart : errNotAnswering));
  }
  if (!exe) return fail(Error(errOpenCodeMissing));
  if (auto st = vetExecutable(ctx, p, *exe); !st) {
    return fail(std::move(st.error()));
  }

  if (p.password.empty()) {
    auto generated = generatePassword();
    if (!generated) return fail(std::move(generated.error()));
    p.password = std::move(*generated);
    p.passwordDrawn = true;
  }

  auto where = endpointHostPort(p.endpoint);
  if (!where) {
    return fail(Error("endereço do OpenCode inválido: " + p.endpoint));
  }
  ProcessSpec spec;
  spec.program = *exe;
  spec.args = openCodeServeArgs(where->host, where->port);
  spec.dir = p.root;
  // The password travels only here: never in the arguments, never in a text.
  spec.env = {{std::string(kOpenCodePasswordEnv), p.password}};
  if (auto path = openCodeSearchPath(currentOs(),
                                    processEnv("PATH").value_or(""), *exe)) {
    spec.env.emplace_back("PATH", std::move(*path));
  }
  spec.in = Stdio::kNull;
  spec.out = Stdio::kNull;
  spec.err = Stdio::kNull;
  // The server ends when the call's token does; as a group of its own it
  // takes along whatever it started, and the terminal's interrupt key
  // reaches only the connector, which then ends it.
  spec.cancel = ctx;
  spec.newProcessGroup = true;
  // A SIGKILL leaves the connector no chance to stop a server that only it
  // could use (the orderly ends stop it): the system does it then.
  spec.endsWithConnector = p.passwordDrawn;
  auto started = Process::start(spec);
  if (!started) return fail(std::move(started.error()));
  auto server = std::make_shared<Process>(std::move(*started));

  // The process's own waiter reports its end through a one-slot queue
  // (exited()), which never blocks it.
  for (int i = 0; i < opts.probeIntervals; ++i) {
    auto next = std::chrono::steady_clock::now() + opts.probeInterval;
    std::size_t which = waitFirst({&ctx, &server->exited()}, next);
    if (which == 0) {
      // The bound token has killed the server; the handle's end waits
      // until it is reaped.
      return fail(*ctx.err());
    }
    bool ready = p.serviceStatus(ctx).ready;
    if (which == 1) {
      if (ready) return {};
      return fail(Error(errDidNotStart));
    }
    if (ready) {
      p.server = std::move(server);
      p.starting = false;
      return {};
    }
  }
  // Left running: it may still come up, and the next probe finds it.
  p.server = std::move(server);
  p.starting = true;
  return fail(Error(errSlowStart));
}

}  // namespace nuvra
