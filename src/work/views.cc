#include "work/views.h"

#include <algorithm>
#include <utility>

#include "core/files.h"
#include "opencode/opencode.h"

namespace nuvra {
namespace {

Status decodeMetadata(const json::Value& v, sessionMetadata& out) {
  static const json::Fields<sessionMetadata> kFields{
      {"nuvraConnector", &sessionMetadata::Connector},
      {"nuvraConnectorMode", &sessionMetadata::Mode},
  };
  return kFields.decode(v, out);
}

Status decodeRule(const json::Value& v, sessionRule& out) {
  static const json::Fields<sessionRule> kFields{
      {"action", &sessionRule::Action},
      {"resource", &sessionRule::Resource},
      {"effect", &sessionRule::Effect},
  };
  return kFields.decode(v, out);
}

Status decodeLocation(const json::Value& v, sessionLocation& out) {
  static const json::Fields<sessionLocation> kFields{
      {"directory", &sessionLocation::Directory},
  };
  return kFields.decode(v, out);
}

Status decodeSessionTime(const json::Value& v, sessionTime& out) {
  static const json::Fields<sessionTime> kFields{
      {"archived", &sessionTime::Archived},
  };
  return kFields.decode(v, out);
}

Status decodeMessageTime(const json::Value& v, messageTime& out) {
  static const json::Fields<messageTime> kFields{
      {"created", &messageTime::Created},
      {"completed", &messageTime::Completed},
  };
  return kFields.decode(v, out);
}

Status decodePart(const json::Value& v, messagePart& out) {
  static const json::Fields<messagePart> kFields{
      {"type", &messagePart::Type},
      {"text", &messagePart::Text},
      {"name", &messagePart::Name},
  };
  return kFields.decode(v, out);
}

// Appends part to text so that text ends as truncate(text + part, n) would,
// without copying more of part than that needs: the cut looks at no byte
// past index n.
void appendCut(std::string& text, std::string_view part, std::size_t n) {
  if (text.size() <= n) {
    text.append(part.substr(0, n + 1 - text.size()));
  }
  text.resize(cutPoint(text, n));
}

}  // namespace

Status decodeWorkSession(const json::Value& v, workSession& out) {
  static const json::Fields<workSession> kFields{
      {"id", &workSession::ID},
      {"title", &workSession::Title},
      {"agent", &workSession::Agent},
      {"parentID", &workSession::Parent},
      {"metadata", &workSession::Metadata, decodeMetadata},
      {"permissions", &workSession::Permissions, decodeRule},
      {"location", &workSession::Location, decodeLocation},
      {"time", &workSession::Time, decodeSessionTime},
  };
  return kFields.decode(v, out);
}

Status decodeWorkSessions(const json::Value& v, std::vector<workSession>& out) {
  // A server that ignores the limit would have answered its first ones.
  return json::decodeList<workSession>(v, out, decodeWorkSession,
                                      kSessionListLimit,
                                      json::Excess::kKeepFirst);
}

Status decodeWorkMessage(const json::Value& v, workMessage& out) {
  static const json::Fields<workMessage> kFields{
      {"id", &workMessage::ID},
      {"type", &workMessage::Type},
      {"text", &workMessage::Text},
      {"outcome", &workMessage::Outcome},
      {"agent", &workMessage::Agent},
      {"model", &workMessage::Model, decodeFreeRef},
      {"time", &workMessage::Time, decodeMessageTime},
      {"content", &workMessage::Content, decodePart},
  };
  return kFields.decode(v, out);
}

Status decodeWorkMessages(const json::Value& v, std::vector<workMessage>& out) {
  // The list runs oldest first and the limit asks for the latest ones: a
  // server that ignores it would have answered its last ones.
  return json::decodeList<workMessage>(v, out, decodeWorkMessage,
                                      kMessageListLimit,
                                      json::Excess::kKeepLast);
}

std::size_t cutPoint(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text.size();
  std::size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string truncate(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, cutPoint(text, n)));
}

bool contains(const project& p, std::string_view directory) {
  if (directory.empty() || directory.front() != '/') return false;
  if (directory.find('\0') != std::string_view::npos) return false;
  auto resolved = resolvePath(std::string(directory));
  if (!resolved) return false;
  auto rel = relPath(p.root, *resolved);
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

sessionSummary summary(const project& p, const workSession& s,
                       std::string_view device) {
  const bool write = s.Agent == "build";
  const bool locked = s.Agent == "plan" && s.Permissions.size() == 1 &&
                      s.Permissions[0].Action == "*" &&
                      s.Permissions[0].Resource == "*" &&
                      s.Permissions[0].Effect == "deny";
  const bool writable = s.Metadata.Connector == device &&
                        s.Metadata.Mode == s.Agent &&
                        (locked || (write && p.build));
  return sessionSummary{s.ID, truncate(s.Title, kTitleLimit), s.Agent,
                        writable};
}

std::vector<transcriptRow> transcript(
    const std::vector<workMessage>& messages) {
  std::vector<transcriptRow> rows;
  std::size_t size = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const workMessage& m = *it;
    const bool assistant = m.Type == "assistant";
    if (!assistant && m.Type != "user" && m.Type != "idle") continue;

    std::string text = truncate(m.Text, kRowTextLimit);
    if (assistant) {
      for (const messagePart& part : m.Content) {
        if (part.Type == "text") appendCut(text, part.Text, kRowTextLimit);
      }
    }
    size += text.size();
    if (size > kTranscriptBudget) break;

    transcriptRow row{std::string(m.ID),
                      std::string(m.Type),
                      std::move(text),
                      std::string(m.Outcome),
                      {},
                      {},
                      {}};
    if (assistant) {
      if (!m.Agent.empty()) row.Agent = truncate(m.Agent, kRowAgentLimit);
      if (m.Model && !m.Model->ID.empty() && !m.Model->Provider.empty()) {
        row.Model = freeRef{truncate(m.Model->ID, kRowModelLimit),
                            truncate(m.Model->Provider, kRowModelLimit), ""};
      }
      if (m.Time.Created > 0 && m.Time.Completed >= m.Time.Created) {
        row.DurationMs = m.Time.Completed - m.Time.Created;
      }
    }
    rows.push_back(std::move(row));
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

void writeSummary(json::Writer& w, const sessionSummary& s) {
  w.beginObject()
      .member("id", s.ID)
      .member("title", s.Title)
      .member("agent", s.Agent)
      .member("writable", s.Writable)
      .endObject();
}

void writeSummaries(json::Writer& w, const std::vector<sessionSummary>& list) {
  w.beginArray();
  for (const auto& s : list) writeSummary(w, s);
  w.endArray();
}

void writeTranscript(json::Writer& w, const std::vector<transcriptRow>& rows) {
  w.beginArray();
  for (const auto& r : rows) {
    w.beginObject()
        .member("id", r.ID)
        .member("type", r.Type)
        .member("text", r.Text)
        .member("outcome", r.Outcome);
    if (r.Agent) w.member("agent", *r.Agent);
    if (r.Model) {
      w.key("model")
          .beginObject()
          .member("id", r.Model->ID)
          .member("providerID", r.Model->Provider)
          .endObject();
    }
    if (r.DurationMs) w.member("durationMs", *r.DurationMs);
    w.endObject();
  }
  w.endArray();
}

}  // namespace nuvra
