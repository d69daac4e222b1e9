// The views of OpenCode's sessions and messages that the phone app receives,
// and the records the connector reads from the local OpenCode server to make
// them.
//
// The phone app never sees OpenCode's own records: it sees a summary of each
// session in the shared project, with a flag that tells whether it may write
// to that session through this computer, and a transcript of a session's
// latest messages, bounded in size.
//
// Everything here keeps no state and may run on any task; contains() reads
// the file system, the rest is pure.
#ifndef NUVRA_WORK_VIEWS_H_
#define NUVRA_WORK_VIEWS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "central/wire.h"
#include "core/error.h"
#include "core/json.h"
#include "opencode/project.h"

namespace nuvra {

// --- What OpenCode answers ---------------------------------------------------

// Who made a session: the connector writes these when it creates one.
struct sessionMetadata {
  std::string Connector;  // "nuvraConnector": the creating machine's id
  std::string Mode;       // "nuvraConnectorMode": the agent it was made for
};

// One permission rule of a session; members in any letter case.
struct sessionRule {
  std::string Action;    // "action"
  std::string Resource;  // "resource"
  std::string Effect;    // "effect"
};

struct sessionLocation {
  std::string Directory;  // "directory": the folder the session works in
};

struct sessionTime {
  int64_t Archived = 0;  // "archived": non-zero once archived
};

// One session as OpenCode's API returns it: read by id, listed, or created.
struct workSession {
  std::string ID;                        // "id"
  std::string Title;                     // "title"
  std::string Agent;                     // "agent"
  std::string Parent;                    // "parentID"; set for a sub-session
  sessionMetadata Metadata;              // "metadata"
  std::vector<sessionRule> Permissions;  // "permissions"
  sessionLocation Location;              // "location"
  sessionTime Time;                      // "time"
};

struct messageTime {
  int64_t Created = 0;    // "created"
  int64_t Completed = 0;  // "completed"
};

// One part of a message's content. Name is read and never used.
struct messagePart {
  std::string_view Type;  // "type"
  std::string_view Text;  // "text"
  std::string_view Name;  // "name"
};

// One message of a session as OpenCode's message list returns it. The
// connector knows the types "assistant", "user" and "idle".
//
// A message list can fill OpenCode's whole 6 MiB answer, of which the
// transcript keeps at most 270000 bytes of text. So the texts are not
// copied: they are views into the parsed answer, and a workMessage lives
// no longer than the parser that read it (the "messages" job makes its
// transcript, which copies what it keeps, inside the call that reads the
// answer).
struct workMessage {
  std::string_view ID;               // "id"
  std::string_view Type;             // "type"
  std::string_view Text;             // "text"
  std::string_view Outcome;          // "outcome"
  std::string_view Agent;            // "agent"
  std::optional<freeRef> Model;      // "model"; absent or null: unset
  messageTime Time;                  // "time"
  std::vector<messagePart> Content;  // "content"
};

// Decoders with the connector's JSON reading rules (member names in any
// letter case, unknown members ignored); errors are json::errType. The
// message decoders fill views into v's parser (see workMessage).
//
// The lists decode no more records than their path asks for, also from a
// server that ignores the limit: of a longer session list the first
// kSessionListLimit (what the limit would have answered), of a longer
// message list the last kMessageListLimit (the latest; the list runs oldest
// first). The records past them are not looked at.
Status decodeWorkSession(const json::Value& v, workSession& out);
Status decodeWorkSessions(const json::Value& v, std::vector<workSession>& out);
Status decodeWorkMessage(const json::Value& v, workMessage& out);
Status decodeWorkMessages(const json::Value& v, std::vector<workMessage>& out);

// --- Limits, in bytes of UTF-8 ---------------------------------------------

inline constexpr std::size_t kTitleLimit = 280;
inline constexpr std::size_t kRowTextLimit = 16000;
inline constexpr std::size_t kRowAgentLimit = 120;
inline constexpr std::size_t kRowModelLimit = 160;  // model id and provider id
inline constexpr std::size_t kTranscriptBudget = 270000;

// The length of the longest prefix of text that has at most n bytes and does
// not end inside a character: text.size() when it fits, else n stepped back
// over continuation bytes (never below 0).
std::size_t cutPoint(std::string_view text, std::size_t n);
// text cut to at most n bytes without splitting a character.
std::string truncate(std::string_view text, std::size_t n);

// --- Views -----------------------------------------------------------------

// Whether a folder lies inside the shared project: an absolute path that
// exists, whose resolved form (every link followed) is the project's root
// or lies below it, by path text. The root is taken as the record holds
// it. A path with a NUL byte is never inside: the system would see only
// the part before it.
bool contains(const project& p, std::string_view directory);

// What the phone app sees of a session.
struct sessionSummary {
  std::string ID;         // "id"
  std::string Title;      // "title", at most kTitleLimit bytes
  std::string Agent;      // "agent", never cut
  bool Writable = false;  // "writable"
};

// The summary of a session for this computer (`device`, its machine id).
// Writable only when this computer's connector made the session for the
// agent it still has, and it is either a plan session that carries exactly
// the one deny-all rule, or a build session while the project allows
// building.
sessionSummary summary(const project& p, const workSession& s,
                       std::string_view device);

// One row of a transcript.
struct transcriptRow {
  std::string ID;       // "id"
  std::string Type;     // "type"
  std::string Text;     // "text", at most kRowTextLimit bytes
  std::string Outcome;  // "outcome"
  // Assistant rows only, each when its condition holds:
  std::optional<std::string> Agent;   // "agent", at most kRowAgentLimit
  std::optional<freeRef> Model;       // "model": "id" and "providerID"
  std::optional<int64_t> DurationMs;  // "durationMs"
};

// The newest messages (given oldest first) whose texts fit the budget,
// oldest first. Messages of other types are skipped and cost nothing.
std::vector<transcriptRow> transcript(const std::vector<workMessage>& messages);

// JSON forms, as the phone app receives them. Lists are "[]" when empty.
void writeSummary(json::Writer& w, const sessionSummary& s);
void writeSummaries(json::Writer& w, const std::vector<sessionSummary>& list);
void writeTranscript(json::Writer& w, const std::vector<transcriptRow>& rows);

}  // namespace nuvra

#endif  // NUVRA_WORK_VIEWS_H_
