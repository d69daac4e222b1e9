// The connector's readers against answers recorded from a released
// OpenCode (1.18.34; testdata/opencode-1.18.34 beside the OpenCode unit):
// every recorded payload decodes, and a recorded message list gives the
// transcript rows it should. This server is older than the OpenCode the
// connector speaks, but its records are the closest real ones: extra
// members, absent members, several messages per prompt, reasoning and tool
// parts, error bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "opencode/catalog.h"
#include "opencode/project.h"
#include "support/temp_dir.h"
#include "work/views.h"

namespace nuvra {
namespace {

const std::string kRecorded =
    NUVRA_SOURCE_DIR "/src/opencode/testdata/opencode-1.18.34/";

// One recorded exchange: the answer's status and its body as JSON text.
struct Recorded {
  int status = 0;
  std::string body;
};

Recorded load(const std::string& name) {
  std::string text = testing::readFile(kRecorded + name);
  json::Parser parser;
  auto file = parser.parse(text);
  EXPECT_TRUE(file) << name;
  if (!file) return {};
  auto response = file->member("response");
  EXPECT_TRUE(response) << name;
  if (!response) return {};
  Recorded r;
  r.status = static_cast<int>(*response->member("status")->getInt());
  if (auto body = response->member("body")) r.body = body->raw().text();
  return r;
}

// The files of the recording whose names begin with prefix.
std::vector<std::string> recordedFiles(std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(kRecorded)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".json")) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RecordedAnswersTest, EveryPayloadDecodes) {
  struct Case {
    const char* prefix;
    callTarget (*target)();
  } kCases[] = {
      {"session_get", [] {
         static workSession s;
         return into(s, decodeWorkSession);
       }},
      {"session_create", [] {
         static workSession s;
         return into(s, decodeWorkSession);
       }},
      {"session_list", [] {
         static std::vector<workSession> list;
         return into(list, decodeWorkSessions);
       }},
      {"messages_", [] {
         static std::vector<workMessage> list;
         return into(list, decodeWorkMessages);
       }},
      {"model_catalogue", [] {
         static std::vector<catalogModel> list;
         return into(list, decodeCatalog);
       }},
  };
  int seen = 0;
  for (const auto& c : kCases) {
    for (const std::string& name : recordedFiles(c.prefix)) {
      SCOPED_TRACE(name);
      Recorded r = load(name);
      ASSERT_EQ(r.status, 200);
      auto st = decodeEnvelope(r.body, c.target());
      EXPECT_TRUE(st) << st.error().text();
      ++seen;
    }
  }
  // The recording holds 27 such answers; a renamed file must not silently
  // drop out of this test.
  EXPECT_EQ(seen, 27);
}

TEST(RecordedAnswersTest, SessionsWithoutParentOrArchiveTimeAreTopLevel) {
  struct Case {
    const char* file;
    bool hasParent;
    bool archived;
  } kCases[] = {
      {"session_get_by_id.json", false, false},
      {"session_get_subsession.json", true, false},
      {"session_get_archived.json", false, true},
      {"session_create_plain.json", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    workSession s;
    auto st = decodeEnvelope(load(c.file).body, into(s, decodeWorkSession));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(s.ID.starts_with("ses_"));
    EXPECT_EQ(!s.Parent.empty(), c.hasParent);
    EXPECT_EQ(s.Time.Archived != 0, c.archived);
    EXPECT_FALSE(s.Location.Directory.empty());
  }
}

TEST(RecordedAnswersTest, CatalogueKeepsItsFreeModels) {
  std::vector<catalogModel> catalog;
  auto st = decodeEnvelope(load("model_catalogue.json").body,
                           into(catalog, decodeCatalog));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(catalog.size(), 35u);
  // This server writes no "type" member, which the connector's free list
  // needs: read as it is, no model passes. With "chat" filled in, the
  // recorded prices pick out the active free ones.
  EXPECT_TRUE(freeCatalog(catalog).empty());
  for (auto& m : catalog) m.Type = "chat";
  std::vector<freeRef> free = freeCatalog(catalog);
  EXPECT_FALSE(free.empty());
  bool mimo = false;
  for (const auto& f : free) {
    EXPECT_TRUE(f.Provider == "opencode" || f.Provider == "opencode-go");
    mimo = mimo || f.ID == "mimo-v2.6-flash-free";
  }
  EXPECT_TRUE(mimo);
}

TEST(RecordedAnswersTest, ErrorBodiesAreNoPayload) {
  for (const std::string& name : recordedFiles("error_")) {
    SCOPED_TRACE(name);
    Recorded r = load(name);
    EXPECT_GE(r.status, 400);
    bool called = false;
    auto st = decodeEnvelope(r.body, [&](const json::Value&) -> Status {
      called = true;
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errNoPayload)) << st.error().text();
    EXPECT_FALSE(called);
  }
}

TEST(RecordedAnswersTest, TranscriptOfARecordedConversation) {
  // Two prompts, oldest first: a plain reply, then a step that only read a
  // file (reasoning and a tool part, no text) followed by the text step.
  Recorded r = load("messages_build_session_order_asc.json");
  ASSERT_EQ(r.status, 200);
  json::Parser parser;
  auto answer = parser.parse(r.body);
  ASSERT_TRUE(answer);
  std::vector<workMessage> messages;
  ASSERT_TRUE(decodeWorkMessages(*answer->member("data"), messages));
  std::vector<transcriptRow> rows = transcript(messages);

  struct Want {
    const char* type;
    const char* text;
    std::optional<int64_t> durationMs;
  } kWant[] = {
      {"user", "Say hello in one short sentence.", std::nullopt},
      {"assistant", "Hello from the fake model. This is a short fixed reply.",
       759},
      {"user", "TOOL: read the README and tell me what it says.",
       std::nullopt},
      {"assistant", "", 586},
      {"assistant", "The README file says hello. Done.", 519},
  };
  ASSERT_EQ(rows.size(), std::size(kWant));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const transcriptRow& row = rows[i];
    EXPECT_TRUE(row.ID.starts_with("msg_"));
    EXPECT_EQ(row.Type, kWant[i].type);
    EXPECT_EQ(row.Text, kWant[i].text);
    EXPECT_EQ(row.Outcome, "");
    EXPECT_EQ(row.DurationMs, kWant[i].durationMs);
    if (row.Type == "assistant") {
      EXPECT_EQ(row.Agent, "build");
      ASSERT_TRUE(row.Model);
      EXPECT_EQ(row.Model->ID, "tiny");
      EXPECT_EQ(row.Model->Provider, "fake");
    } else {
      EXPECT_FALSE(row.Agent);
      EXPECT_FALSE(row.Model);
    }
  }
}

TEST(RecordedAnswersTest, TranscriptSkipsTypesItDoesNotKnow) {
  // Newest first as recorded: a failed reply, its prompt, an agent switch,
  // an earlier reply and its prompt. Read oldest first.
  Recorded r = load("messages_plan_session_after_switch_and_failure.json");
  json::Parser parser;
  auto answer = parser.parse(r.body);
  ASSERT_TRUE(answer);
  std::vector<workMessage> messages;
  ASSERT_TRUE(decodeWorkMessages(*answer->member("data"), messages));
  std::reverse(messages.begin(), messages.end());
  std::vector<transcriptRow> rows = transcript(messages);
  std::vector<std::string> types;
  for (const auto& row : rows) types.push_back(row.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"user", "assistant", "user",
                                             "assistant"}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].Text, "FAIL please");
  EXPECT_EQ(rows[3].Text, "");
  EXPECT_EQ(rows[3].Agent, "build");
}

}  // namespace
}  // namespace nuvra
