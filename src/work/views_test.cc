// Session views: the text cutter, the project folder test, the summary's
// writable flag and the transcript's rows and budget.
#include "work/views.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "opencode/opencode.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

std::string encodeTranscript(const std::vector<transcriptRow>& rows) {
  json::Writer w;
  writeTranscript(w, rows);
  return w.take();
}

std::string encodeSummary(const sessionSummary& s) {
  json::Writer w;
  writeSummary(w, s);
  return w.take();
}

TEST(TruncateTest, CutsAtMostNBytesAtACharacterBoundary) {
  const std::string ascii279(279, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    std::string want;
  } kCases[] = {
      {"exactly n bytes", "abc", 3, "abc"},
      {"shorter than n", "ab", 3, "ab"},
      {"empty", "", 5, ""},
      {"n is zero", "abc", 0, ""},
      {"three-byte character across the limit", ascii279 + "€", 280, ascii279},
      {"two-byte character across the limit", "a\xC3\xA9", 2, "a"},
      {"two-byte character ending at the limit", "\xC3\xA9x", 2, "\xC3\xA9"},
      {"four-byte character longer than n", "\xF0\x9F\x98\x80", 3, ""},
      {"cut after a whole emoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6,
       "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate(c.text, c.n), c.want);
    EXPECT_EQ(cutPoint(c.text, c.n), c.want.size());
  }
}

TEST(ContainsTest, FoldersInsideTheRootOnly) {
  ScopedTempDir tmp;
  auto base = resolvePath(tmp.path().string());
  ASSERT_TRUE(base);
  const std::string root = *base + "/projeto";
  fs::create_directories(root + "/sub/deep");
  fs::create_directories(root + "/..notes");
  fs::create_directories(*base + "/projeto-irmao");
  fs::create_directories(*base + "/fora");
  fs::create_symlink(*base + "/fora", root + "/link-out");
  fs::create_symlink(root + "/sub", *base + "/link-in");
  testing::writeFile(root + "/file.txt", "x");
  project p;
  p.root = root;

  struct Case {
    const char* name;
    std::string dir;
    bool want;
  } kCases[] = {
      {"the root itself", root, true},
      {"a folder below", root + "/sub/deep", true},
      {"a folder whose name begins with two dots", root + "/..notes", true},
      {"a file below", root + "/file.txt", true},
      {"doubled separators and dots", root + "//sub/./deep/..", true},
      {"a link from outside to a folder inside", *base + "/link-in", true},
      {"the root's parent", *base, false},
      {"a sibling whose name begins like the root", *base + "/projeto-irmao",
       false},
      {"a link inside that points outside", root + "/link-out", false},
      {"dots that climb out", root + "/../fora", false},
      {"a folder that does not exist", root + "/apagada", false},
      {"a relative path", "projeto/sub", false},
      {"empty", "", false},
      {"a NUL byte with a way out after it",
       root + std::string("\0/../fora", 9), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contains(p, c.dir), c.want);
  }
}

constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherDevice = "fedcba9876543210fedcba9876543210";

workSession session(std::string agent, std::string connector, std::string mode,
                    std::vector<sessionRule> rules) {
  workSession s;
  s.ID = "ses_0123456789";
  s.Title = "Conversa";
  s.Agent = std::move(agent);
  s.Metadata = {std::move(connector), std::move(mode)};
  s.Permissions = std::move(rules);
  return s;
}

TEST(SummaryTest, WritableOnlyForThisComputersSessionsInTheirMode) {
  const sessionRule denyAll{"*", "*", "deny"};
  const std::string dev(kDevice);
  struct Case {
    const char* name;
    workSession s;
    bool build;
    bool want;
  } kCases[] = {
      {"own plan with the one deny-all rule",
       session("plan", dev, "plan", {denyAll}), false, true},
      {"own plan, deny-all and one more rule",
       session("plan", dev, "plan", {denyAll, {"read", "*", "allow"}}), false,
       false},
      {"own plan without rules", session("plan", dev, "plan", {}), false,
       false},
      {"own plan whose effect differs in letter case",
       session("plan", dev, "plan", {{"*", "*", "Deny"}}), false, false},
      {"own plan whose rule allows",
       session("plan", dev, "plan", {{"*", "*", "allow"}}), false, false},
      {"own build while building is allowed",
       session("build", dev, "build", {}), true, true},
      {"own build while building is not allowed",
       session("build", dev, "build", {}), false, false},
      {"another computer's plan",
       session("plan", std::string(kOtherDevice), "plan", {denyAll}), false,
       false},
      {"mode differs from the agent", session("build", dev, "plan", {}), true,
       false},
      {"made in OpenCode itself", session("build", "", "", {}), true, false},
      {"agent in another letter case", session("Plan", dev, "Plan", {denyAll}),
       false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    project p;
    p.build = c.build;
    EXPECT_EQ(summary(p, c.s, kDevice).Writable, c.want);
  }
}

TEST(SummaryTest, OnlyTheTitleIsCut) {
  workSession s = session(std::string(300, 'p'), "", "", {});
  s.Title = std::string(279, 't') + "ç<";
  project p;
  sessionSummary got = summary(p, s, kDevice);
  EXPECT_EQ(got.Title, std::string(279, 't'));
  EXPECT_EQ(got.Agent, s.Agent);
  EXPECT_EQ(
      encodeSummary(summary(p, session("plan", "", "", {}), kDevice)),
      R"({"id":"ses_0123456789","title":"Conversa","agent":"plan","writable":false})");
}

// Messages hold views of their texts; the fixture keeps the texts.
class TranscriptTest : public ::testing::Test {
 protected:
  std::string_view keep(std::string text) {
    return kept_.emplace_back(std::move(text));
  }
  workMessage message(std::string id, std::string type, std::string text) {
    workMessage m;
    m.ID = keep(std::move(id));
    m.Type = keep(std::move(type));
    m.Text = keep(std::move(text));
    return m;
  }

 private:
  std::deque<std::string> kept_;
};

TEST_F(TranscriptTest, NoRowsIsAnEmptyList) {
  EXPECT_EQ(encodeTranscript(transcript({})), "[]");
  EXPECT_EQ(encodeTranscript(transcript(
                {message("m1", "tool", "x"), message("m2", "Assistant", "y")})),
            "[]");
}

TEST_F(TranscriptTest, RowsOfTheKnownTypesWithTheirAssistantMembers) {
  workMessage user = message("m1", "user", "oi <b>");
  user.Agent = "build";  // not passed on for a user row
  user.Content = {{"text", "ignored", ""}};
  user.Time = {10, 20};
  workMessage tool = message("m2", "tool", "skipped");
  workMessage reply = message("m3", "assistant", "");
  reply.Outcome = "completed";
  reply.Agent = "plan";
  reply.Model = freeRef{"longcat-2.5-free", "opencode", "LongCat"};
  reply.Time = {1000, 1500};
  reply.Content = {{"reasoning", "thinking", ""},
                   {"text", "olá", "t1"},
                   {"tool", "out", "read"},
                   {"text", " mundo", ""}};
  workMessage idle = message("m4", "idle", "");
  idle.Outcome = "interrupted";

  EXPECT_EQ(
      encodeTranscript(transcript({user, tool, reply, idle})),
      R"([{"id":"m1","type":"user","text":"oi \u003cb\u003e","outcome":""},)"
      R"({"id":"m3","type":"assistant","text":"olá mundo","outcome":"completed",)"
      R"("agent":"plan","model":{"id":"longcat-2.5-free","providerID":"opencode"},"durationMs":500},)"
      R"({"id":"m4","type":"idle","text":"","outcome":"interrupted"}])");
}

TEST_F(TranscriptTest, AssistantMembersOnlyUnderTheirConditions) {
  struct Case {
    const char* name;
    std::string agent;
    std::optional<freeRef> model;
    int64_t created, completed;
    std::string want;  // the members after "outcome"
  } kCases[] = {
      {"nothing set", "", std::nullopt, 0, 0, ""},
      {"created 0", "", std::nullopt, 0, 5, ""},
      {"completed before created", "", std::nullopt, 10, 9, ""},
      {"completed equal to created", "", std::nullopt, 10, 10,
       R"(,"durationMs":0)"},
      {"model without provider", "", freeRef{"m", "", "N"}, 0, 0, ""},
      {"model without id", "", freeRef{"", "p", "N"}, 0, 0, ""},
      {"model has no name member", "", freeRef{"m", "p", "Nome"}, 0, 0,
       R"(,"model":{"id":"m","providerID":"p"})"},
      {"long model id and provider cut to 160 bytes", "",
       freeRef{std::string(170, 'i'), std::string(159, 'p') + "é", ""}, 0, 0,
       R"(,"model":{"id":")" + std::string(160, 'i') + R"(","providerID":")" +
           std::string(159, 'p') + R"("})"},
      {"agent cut to 120 bytes", std::string(119, 'a') + "ã", std::nullopt, 0,
       0, R"(,"agent":")" + std::string(119, 'a') + R"(")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    workMessage m = message("m", "assistant", "t");
    m.Agent = keep(c.agent);
    m.Model = c.model;
    m.Time = {c.created, c.completed};
    EXPECT_EQ(encodeTranscript(transcript({m})),
              R"([{"id":"m","type":"assistant","text":"t","outcome":"")" +
                  c.want + "}]");
  }
}

TEST_F(TranscriptTest, RowTextsAreCutAt16000Bytes) {
  // The own text first, then the text parts, cut again after each.
  workMessage longText = message("a", "assistant", std::string(16005, 'x'));
  longText.Content = {{"text", "more", ""}};
  workMessage parts = message("b", "assistant", std::string(15999, 'y'));
  parts.Content = {{"text", "é", ""}, {"text", "z", ""}};
  workMessage user = message("c", "user", std::string(16001, 'u'));

  auto rows = transcript({longText, parts, user});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Text, std::string(16000, 'x'));
  // "é" would end at byte 16001: it is dropped whole, and "z" fits.
  EXPECT_EQ(rows[1].Text, std::string(15999, 'y') + "z");
  EXPECT_EQ(rows[2].Text, std::string(16000, 'u'));
}

TEST_F(TranscriptTest, BudgetKeepsTheNewestRowsOldestFirst) {
  auto full = [this](int i) {
    return message("m" + std::to_string(i), i % 2 ? "assistant" : "user",
                   std::string(16000, 'a' + i % 26));
  };
  struct Case {
    const char* name;
    std::size_t oldestSize;  // the text of the oldest message
    std::size_t kept;        // rows of the 17 full ones + the oldest
  } kCases[] = {
      // 16 full texts are 256000 bytes; 14000 more make exactly 270000.
      {"exactly the budget", 14000, 17},
      {"one byte over the budget", 14001, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<workMessage> list;
    list.push_back(message("oldest", "user", std::string(c.oldestSize, 'o')));
    for (int i = 1; i <= 16; ++i) list.push_back(full(i));
    // Skipped types cost nothing, wherever they are.
    list.insert(list.begin() + 3,
                message("t", "tool", std::string(16000, 't')));
    list.push_back(message("t2", "step", std::string(16000, 's')));

    auto rows = transcript(list);
    ASSERT_EQ(rows.size(), c.kept);
    EXPECT_EQ(rows.back().ID, "m16");
    EXPECT_EQ(rows[rows.size() - 16].ID, "m1");
    EXPECT_EQ(rows.front().ID, c.kept == 17 ? "oldest" : "m1");
  }

  // Seventeen full texts: the oldest is left out and stops the walk.
  std::vector<workMessage> list;
  list.push_back(message("first", "user", "tiny"));
  for (int i = 0; i < 17; ++i) list.push_back(full(i));
  auto rows = transcript(list);
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows.front().ID, "m1");
}

TEST(WorkRecordsTest, MemberNamesInAnyLetterCase) {
  workSession s;
  ASSERT_TRUE(json::decodeText<workSession>(
      R"({"ID":"ses_0123456789","TITLE":"T","Agent":"plan","PARENTID":"p",
          "Metadata":{"NUVRACONNECTOR":"d","nuvraconnectormode":"plan"},
          "permissions":[{"ACTION":"*","Resource":"*","eFFECT":"deny"}],
          "Location":{"DIRECTORY":"/x"},"Time":{"ARCHIVED":7},"extra":[1]})",
      s, decodeWorkSession));
  EXPECT_EQ(s.ID, "ses_0123456789");
  EXPECT_EQ(s.Title, "T");
  EXPECT_EQ(s.Agent, "plan");
  EXPECT_EQ(s.Parent, "p");
  EXPECT_EQ(s.Metadata.Connector, "d");
  EXPECT_EQ(s.Metadata.Mode, "plan");
  ASSERT_EQ(s.Permissions.size(), 1u);
  EXPECT_EQ(s.Permissions[0].Action, "*");
  EXPECT_EQ(s.Permissions[0].Resource, "*");
  EXPECT_EQ(s.Permissions[0].Effect, "deny");
  EXPECT_EQ(s.Location.Directory, "/x");
  EXPECT_EQ(s.Time.Archived, 7);

  // The messages' texts are views into the parser's copy of the answer.
  json::Parser parser;
  auto answer = parser.parse(
      R"([{"Id":"m","TYPE":"assistant","Text":"t","OUTCOME":"completed",
           "agent":"build","MODEL":{"ID":"x","PROVIDERID":"y","Name":"n"},
           "time":{"Created":1,"COMPLETED":2},
           "Content":[{"Type":"text","TEXT":"a","NAME":"n"}]},
          {"id":"m2","model":null}])");
  ASSERT_TRUE(answer);
  std::vector<workMessage> list;
  ASSERT_TRUE(decodeWorkMessages(*answer, list));
  ASSERT_EQ(list.size(), 2u);
  const workMessage& m = list[0];
  EXPECT_EQ(m.ID, "m");
  EXPECT_EQ(m.Type, "assistant");
  EXPECT_EQ(m.Text, "t");
  EXPECT_EQ(m.Outcome, "completed");
  EXPECT_EQ(m.Agent, "build");
  ASSERT_TRUE(m.Model);
  EXPECT_EQ(m.Model->ID, "x");
  EXPECT_EQ(m.Model->Provider, "y");
  EXPECT_EQ(m.Time.Created, 1);
  EXPECT_EQ(m.Time.Completed, 2);
  ASSERT_EQ(m.Content.size(), 1u);
  EXPECT_EQ(m.Content[0].Type, "text");
  EXPECT_EQ(m.Content[0].Text, "a");
  EXPECT_EQ(m.Content[0].Name, "n");
  EXPECT_FALSE(list[1].Model);
}

TEST(WorkRecordsTest, ListsLongerThanAskedForKeepWhatTheLimitWouldHave) {
  // A server that ignores "limit" still costs no more records than were
  // asked for: of sessions (its own order, most recent first) the first
  // ones, of messages (oldest first) the latest ones, as the limit would
  // have answered. A list of the wrong kind is still refused.
  // n records, ids "0" to n-1, without the brackets.
  auto items = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) +
              R"("})";
    }
    return text;
  };
  auto listOf = [&](std::size_t n) { return "[" + items(n) + "]"; };
  struct Case {
    const char* name;
    bool sessions;  // else messages
    std::string text;
    bool ok;
    std::size_t kept;
    std::size_t first;  // the id of the first record kept
  } cases[] = {
      {"as many messages as asked for", false, listOf(kMessageListLimit), true,
       kMessageListLimit, 0},
      {"one message more", false, listOf(kMessageListLimit + 1), true,
       kMessageListLimit, 1},
      {"millions of messages", false, listOf(2000000), true, kMessageListLimit,
       2000000 - kMessageListLimit},
      {"fewer messages", false, listOf(3), true, 3, 0},
      {"as many sessions as asked for", true, listOf(kSessionListLimit), true,
       kSessionListLimit, 0},
      {"one session more", true, listOf(kSessionListLimit + 1), true,
       kSessionListLimit, 0},
      {"millions of sessions", true, listOf(2000000), true, kSessionListLimit,
       0},
      {"messages as an object", false, R"({"0":{}})", false, 0, 0},
      {"sessions as a text", true, R"("[]")", false, 0, 0},
      {"a wrong message among the latest", false,
       "[" + items(kMessageListLimit) + ",2]", false, 0, 0},
      {"a wrong message before the latest", false,
       "[1," + items(kMessageListLimit) + "]", true, kMessageListLimit, 0},
      {"a wrong session among the first", true,
       "[" + items(kSessionListLimit - 1) + ",1]", false, 0, 0},
      {"a wrong session past the first", true,
       "[" + items(kSessionListLimit) + ",1]", true, kSessionListLimit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Parser parser;
    auto answer = parser.parse(c.text);
    ASSERT_TRUE(answer);
    Status st;
    std::vector<std::string> ids;
    if (c.sessions) {
      std::vector<workSession> list;
      st = decodeWorkSessions(*answer, list);
      for (const auto& s : list) ids.push_back(s.ID);
    } else {
      std::vector<workMessage> list;
      st = decodeWorkMessages(*answer, list);
      for (const auto& m : list) ids.emplace_back(m.ID);
    }
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().is(json::errType));
      continue;
    }
    ASSERT_EQ(ids.size(), c.kept);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != std::to_string(c.first + i)) {
        ADD_FAILURE() << "record " << i << " is " << ids[i];
        break;
      }
    }
  }
}

}  // namespace
}  // namespace nuvra
