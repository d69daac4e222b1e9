// OpenCode's message list: an answer envelope whose payload decodes as a
// list of workMessage, and the transcript the phone app receives.
//
// Properties, for the decoded list and for a copy whose texts are grown to
// about the row limit and whose list is repeated past the budget: every text
// is valid UTF-8, so no cut splits a character; a row's text is at most
// 16000 bytes, its agent 120, its model ids 160 each, all texts together
// 270000; every cut keeps a prefix and loses less than one character below
// its limit; the rows are the newest messages of the known types, oldest
// first, and a walk that stopped early stopped for the budget; the written
// transcript parses and decodes back to the same rows.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "check.h"
#include "opencode/project.h"
#include "work/views.h"

namespace nuvra::fuzz {
namespace {

void checkMessage(const workMessage& m) {
  for (std::string_view t : {m.ID, m.Type, m.Text, m.Outcome, m.Agent}) {
    checkUtf8(t);
  }
  if (m.Model) checkUtf8(*m.Model);
  for (const messagePart& p : m.Content) {
    checkUtf8(p.Type);
    checkUtf8(p.Text);
    checkUtf8(p.Name);
  }
}

// The end of text holds no split character (the rest is whole copies of
// valid texts).
void checkEnd(std::string_view text) {
  size_t from = text.size() > 8 ? text.size() - 8 : 0;
  while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) {
    --from;
  }
  checkUtf8(text.substr(from));
}

// cut is text cut to at most limit bytes: a prefix, and whole or short of
// the limit by less than one character.
void checkCut(std::string_view text, std::string_view cut, size_t limit) {
  checkEnd(cut);
  FUZZ_CHECK(cut.size() <= limit);
  FUZZ_CHECK(text.starts_with(cut));
  FUZZ_CHECK(cut.size() == text.size() || cut.size() + 4 > limit);
}

Status decodeRow(const json::Value& v, transcriptRow& out) {
  static const json::Fields<transcriptRow> kFields{
      {"id", &transcriptRow::ID},
      {"type", &transcriptRow::Type},
      {"text", &transcriptRow::Text},
      {"outcome", &transcriptRow::Outcome},
      {"agent", &transcriptRow::Agent},
      {"model", &transcriptRow::Model, decodeFreeRef},
      {"durationMs", &transcriptRow::DurationMs},
  };
  return kFields.decode(v, out);
}

Status decodeRows(const json::Value& v, std::vector<transcriptRow>& out) {
  return json::decodeList<transcriptRow>(v, out, decodeRow);
}

bool sameRow(const transcriptRow& a, const transcriptRow& b) {
  if (a.Model.has_value() != b.Model.has_value()) return false;
  if (a.Model && !same(*a.Model, *b.Model)) return false;
  return a.ID == b.ID && a.Type == b.Type && a.Text == b.Text &&
         a.Outcome == b.Outcome && a.Agent == b.Agent &&
         a.DurationMs == b.DurationMs;
}

// full: every text is checked whole and the transcript is written and read
// back; otherwise only the ends of the texts are checked (grown texts).
void checkTranscript(const std::vector<workMessage>& messages, bool full) {
  std::vector<const workMessage*> known;
  for (const workMessage& m : messages) {
    if (m.Type == "assistant" || m.Type == "user" || m.Type == "idle") {
      known.push_back(&m);
    }
  }
  std::vector<transcriptRow> rows = transcript(messages);
  FUZZ_CHECK(rows.size() <= known.size());
  size_t first = known.size() - rows.size();

  size_t total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const transcriptRow& r = rows[i];
    const workMessage& m = *known[first + i];
    const bool assistant = m.Type == "assistant";
    FUZZ_CHECK(r.ID == m.ID && r.Type == m.Type && r.Outcome == m.Outcome);
    if (full) {
      checkUtf8(r.Text);
    } else {
      checkEnd(r.Text);
    }
    FUZZ_CHECK(r.Text.size() <= kRowTextLimit);
    total += r.Text.size();
    if (!assistant) {
      checkCut(m.Text, r.Text, kRowTextLimit);
      FUZZ_CHECK(!r.Agent && !r.Model && !r.DurationMs);
      continue;
    }
    // The message's own text comes first, cut as any text is.
    std::string_view own(m.Text);
    own = own.substr(0, std::min(own.size(), kRowTextLimit - 3));
    FUZZ_CHECK(r.Text.starts_with(own));

    FUZZ_CHECK(r.Agent.has_value() == !m.Agent.empty());
    if (r.Agent) checkCut(m.Agent, *r.Agent, kRowAgentLimit);
    bool model = m.Model && !m.Model->ID.empty() && !m.Model->Provider.empty();
    FUZZ_CHECK(r.Model.has_value() == model);
    if (r.Model) {
      checkCut(m.Model->ID, r.Model->ID, kRowModelLimit);
      checkCut(m.Model->Provider, r.Model->Provider, kRowModelLimit);
      FUZZ_CHECK(r.Model->Name.empty());
    }
    FUZZ_CHECK(r.DurationMs.has_value() ==
               (m.Time.Created > 0 && m.Time.Completed >= m.Time.Created));
    if (r.DurationMs) FUZZ_CHECK(*r.DurationMs >= 0);
  }
  FUZZ_CHECK(total <= kTranscriptBudget);
  // The older message left out did not fit, and no row text is longer than
  // the row limit.
  if (first > 0) FUZZ_CHECK(total + kRowTextLimit > kTranscriptBudget);
  if (!full) return;

  json::Writer w;
  writeTranscript(w, rows);
  checkWritten(w.text());
  std::vector<transcriptRow> back;
  FUZZ_CHECK(
      json::decodeText<std::vector<transcriptRow>>(w.text(), back, decodeRows));
  FUZZ_CHECK(back.size() == rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    FUZZ_CHECK(sameRow(rows[i], back[i]));
}

// The newest few messages with their texts repeated to just below or past
// the row limit, repeated past the budget, so that the limits are met with
// the input's own characters. The grown texts live in store.
std::vector<workMessage> grown(const std::vector<workMessage>& messages,
                               std::deque<std::string>& store) {
  constexpr size_t kKept = 20;
  size_t kept = std::min(messages.size(), kKept);
  std::vector<workMessage> newest(messages.end() - kept, messages.end());
  for (workMessage& m : newest) {
    if (m.Text.empty()) continue;
    std::string& text = store.emplace_back();
    while (text.size() < kRowTextLimit - 10) text += m.Text;
    m.Text = text;
  }
  std::vector<workMessage> out;
  for (size_t c = 0; kept > 0 && c <= kKept / kept; ++c) {
    out.insert(out.end(), newest.begin(), newest.end());
  }
  return out;
}

// The messages are views into the parsed answer: everything happens while
// the answer is there, as in the "messages" job.
Status checkAnswer(const json::Value& v) {
  std::vector<workMessage> messages;
  auto st = decodeWorkMessages(v, messages);
  if (!st) return st;
  for (const workMessage& m : messages) checkMessage(m);
  checkTranscript(messages, true);
  std::deque<std::string> store;
  checkTranscript(grown(messages, store), false);
  return {};
}

void run(std::string_view input) {
  if (input.size() > kAnswerCap) return;
  (void)decodeEnvelope(std::string(input), checkAnswer);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
