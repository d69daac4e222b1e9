#include "work/dispatch.h"

#include <optional>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/unicode.h"
#include "opencode/catalog.h"
#include "opencode/opencode.h"
#include "work/agent_host.h"
#include "work/views.h"

namespace nuvra {
namespace {

// Every failure of an OpenCode operation: a refused password is the user's
// to fix on the computer; anything else (another status, no answer, an
// unreadable answer, the deadline) is OpenCode not answering.
jobResult openCodeFailure(const Error& err) {
  if (isRevoked(err)) return errorResult(403, kOpenCodeNeedsAuth);
  return errorResult(502, kOpenCodeFailed);
}

template <typename F>
jobResult written(int status, F&& write) {
  json::Writer w;
  write(w);
  return jobResult{status, json::RawValue::fromWriter(std::move(w))};
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

jobResult listSessions(const CancelToken& ctx, const project& p,
                       std::string_view device) {
  std::vector<workSession> sessions;
  auto st = p.call(ctx, "GET", sessionListPath(), std::nullopt,
                   into(sessions, decodeWorkSessions));
  if (!st) return openCodeFailure(st.error());
  std::vector<sessionSummary> kept;
  for (const workSession& s : sessions) {
    if (!validSessionID(s.ID) || !s.Parent.empty() || s.Time.Archived != 0 ||
        !contains(p, s.Location.Directory)) {
      continue;
    }
    kept.push_back(summary(p, s, device));
  }
  return written(200, [&](json::Writer& w) { writeSummaries(w, kept); });
}

jobResult listModels(const CancelToken& ctx, const project& p) {
  auto catalog = p.models(ctx);
  if (!catalog) return openCodeFailure(catalog.error());
  return written(
      200, [&](json::Writer& w) { writeFreeRefs(w, freeCatalog(*catalog)); });
}

jobResult createSession(const CancelToken& ctx, const project& p,
                        const workJob& job, std::string_view device) {
  if (!(job.Agent == "plan" || (job.Agent == "build" && p.build))) {
    return errorResult(403, kModeNotAllowed);
  }
  auto catalog = p.models(ctx);
  if (!catalog) return openCodeFailure(catalog.error());
  std::optional<freeRef> model = chooseFree(freeCatalog(*catalog), job.Model);
  if (!model) return errorResult(409, kNoFreeModel);

  // The metadata, and for plan the one deny-all rule, are what make the new
  // session writable for this computer.
  json::Writer body;
  body.beginObject()
      .member("agent", job.Agent)
      .key("location")
      .beginObject()
      .member("directory", p.root)
      .endObject()
      .key("model")
      .beginObject()
      .member("id", model->ID)
      .member("providerID", model->Provider)
      .endObject()
      .key("metadata")
      .beginObject()
      .member("nuvraConnector", device)
      .member("nuvraConnectorMode", job.Agent)
      .endObject();
  if (job.Agent == "plan") {
    body.key("permissions")
        .beginArray()
        .beginObject()
        .member("action", "*")
        .member("resource", "*")
        .member("effect", "deny")
        .endObject()
        .endArray();
  }
  body.endObject();

  workSession created;
  auto st = p.call(ctx, "POST", kSessionCreatePath, std::move(body),
                   into(created, decodeWorkSession));
  if (!st) return openCodeFailure(st.error());
  sessionSummary s = summary(p, created, device);
  return written(200, [&](json::Writer& w) { writeSummary(w, s); });
}

// The session check: the named session must be an open top-level session
// inside the shared project. Answers the session, or the job's answer.
struct checked {
  std::optional<workSession> session;
  jobResult answer;
};

checked checkSession(const CancelToken& ctx, const project& p,
                     const workJob& job) {
  if (!validSessionID(job.SID)) {
    return {std::nullopt, errorResult(400, kInvalidOperation)};
  }
  workSession s;
  auto st = p.call(ctx, "GET", sessionPath(job.SID), std::nullopt,
                   into(s, decodeWorkSession));
  if (!st) return {std::nullopt, openCodeFailure(st.error())};
  if (s.ID != job.SID || !s.Parent.empty() || s.Time.Archived != 0 ||
      !contains(p, s.Location.Directory)) {
    return {std::nullopt, errorResult(404, kOutsideProject)};
  }
  return {std::move(s), {}};
}

jobResult readMessages(const CancelToken& ctx, const project& p,
                       const workJob& job) {
  jobResult answer = [&] {
    std::vector<transcriptRow> rows;
    // The messages are views into the answer: the transcript is made while
    // the answer is there, and keeps copies of what it shows.
    auto st = p.call(ctx, "GET", sessionMessagesPath(job.SID), std::nullopt,
                     [&rows](const json::Value& v) -> Status {
                       std::vector<workMessage> messages;
                       auto decoded = decodeWorkMessages(v, messages);
                       if (!decoded) return decoded;
                       rows = transcript(messages);
                       return {};
                     });
    if (!st) return openCodeFailure(st.error());
    return written(200, [&](json::Writer& w) { writeTranscript(w, rows); });
  }();
  // The answer (up to 6 MiB) and the parser's buffers are gone now; only the
  // bounded transcript stays. Without this, the allocator would keep much of
  // their memory resident.
  releaseFreeMemory();
  return answer;
}

bool validPrompt(std::string_view text) {
  return !trimSpace(text).empty() && runeCount(text) <= kPromptLimit;
}

jobResult interrupt(const CancelToken& ctx, const project& p,
                    const workJob& job) {
  auto st = p.call(ctx, "POST", sessionInterruptPath(job.SID));
  if (!st) return openCodeFailure(st.error());
  return okResult();
}

jobResult prompt(const CancelToken& ctx, const project& p, const workJob& job) {
  if (!validPrompt(job.Text)) return errorResult(400, kInvalidOperation);
  // The text goes as received: not trimmed, not normalised.
  json::Writer body;
  body.beginObject().member("text", job.Text).endObject();
  auto st = p.call(ctx, "POST", sessionPromptPath(job.SID), std::move(body));
  if (!st) return openCodeFailure(st.error());
  return okResult();
}

}  // namespace

bool validSessionID(std::string_view id) {
  constexpr std::string_view kPrefix = "ses_";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  if (rest.size() < 10 || rest.size() > 120) return false;
  for (char c : rest) {
    if (!isAsciiAlnum(c)) return false;
  }
  return true;
}

namespace {

jobResult dispatch(const CancelToken& ctx, const project& p, const workJob& job,
                   std::string_view device) {
  const std::string& work = job.Work;
  if (work.starts_with("agent-") && p.host) {
    return p.host->call(ctx, p, job, device);
  }
  if (work == "list") return listSessions(ctx, p, device);
  if (work == "models") return listModels(ctx, p);
  if (work == "create") return createSession(ctx, p, job, device);
  if (work != "messages" && work != "interrupt" && work != "prompt") {
    return errorResult(400, kInvalidOperation);
  }

  checked c = checkSession(ctx, p, job);
  if (!c.session) return c.answer;
  if (work == "messages") return readMessages(ctx, p, job);
  if (!summary(p, *c.session, device).Writable) {
    return errorResult(403, kReadOnlySession);
  }
  if (work == "interrupt") return interrupt(ctx, p, job);
  return prompt(ctx, p, job);
}

}  // namespace

jobResult execute(const CancelToken& ctx, const project& p, const workJob& job,
                  std::string_view device) {
  // The one place where nothing a job does can reach the loop: whatever
  // escapes it (memory running out while an answer is read, say) is the
  // failure answer of the job's kind.
  try {
    return dispatch(ctx, p, job, device);
  } catch (...) {
    if (job.Work.starts_with("agent-") && p.host) {
      // As after every failure of the host, it is stopped.
      try {
        p.host->close();
      } catch (...) {
      }
      return errorResult(502, kAgentUnavailable);
    }
    return errorResult(502, kOpenCodeFailed);
  }
}

}  // namespace nuvra
