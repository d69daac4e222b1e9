#include "opencode/catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvra {
namespace {

std::vector<catalogModel> parseCatalog(std::string_view text) {
  std::vector<catalogModel> out;
  auto st = json::decodeText<std::vector<catalogModel>>(text, out, decodeCatalog);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  return out;
}

std::vector<std::string> ids(const std::vector<freeRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.Provider + "/" + r.ID);
  return out;
}

TEST(CatalogModelTest, DecodesMembersInAnyLetterCase) {
  auto list = parseCatalog(R"([{
      "ID":"m","providerId":"opencode","NAME":"Model","Type":"chat",
      "STATUS":"active","enabled":true,"extra":{"x":1},
      "variants":[{"id":"low"},{"Id":"high"}],
      "cost":[{"input":0,"output":1.5},{"input":null},{}]}])");
  ASSERT_EQ(list.size(), 1u);
  const catalogModel& m = list[0];
  EXPECT_EQ(m.ID, "m");
  EXPECT_EQ(m.Provider, "opencode");
  EXPECT_EQ(m.Name, "Model");
  EXPECT_EQ(m.Type, "chat");
  EXPECT_EQ(m.Status, "active");
  EXPECT_TRUE(m.Enabled);
  ASSERT_EQ(m.Variants.size(), 2u);
  EXPECT_EQ(m.Variants[1].ID, "high");
  ASSERT_EQ(m.Cost.size(), 3u);
  EXPECT_EQ(m.Cost[0].Input, 0.0);
  EXPECT_EQ(m.Cost[0].Output, 1.5);
  EXPECT_FALSE(m.Cost[1].Input);
  EXPECT_FALSE(m.Cost[2].Output);
}

// A free, usable model; `member` replaces one of its members (or adds one).
std::string model(const std::string& id, const std::string& member = "") {
  std::vector<std::pair<std::string, std::string>> members{
      {"id", "\"" + id + "\""},         {"providerID", "\"opencode\""},
      {"name", "\"N\""},                {"type", "\"chat\""},
      {"status", "\"active\""},         {"enabled", "true"},
      {"cost", R"([{"input":0,"output":0}])"},
  };
  if (!member.empty()) {
    std::string key = member.substr(1, member.find('"', 1) - 1);
    std::string value = member.substr(member.find(':') + 1);
    bool replaced = false;
    for (auto& [k, v] : members) {
      if (k == key) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) members.emplace_back(key, value);
  }
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

TEST(FreeCatalogTest, KeepsOnlyUsableFreeChatModels) {
  struct Case {
    const char* name;
    std::string entry;
    bool kept;
  } cases[] = {
      {"all prices zero", model("a"), true},
      {"several zero entries",
       model("a", R"("cost":[{"input":0,"output":0},{"input":0.0,"output":0}])"),
       true},
      {"negative zero counts as zero",
       model("a", R"("cost":[{"input":-0.0,"output":-0}])"), true},
      {"provider opencode-go", model("a", R"("providerID":"opencode-go")"),
       true},
      {"non-zero output",
       model("a", R"("cost":[{"input":0,"output":0},{"input":0,"output":0.01}])"),
       false},
      {"non-zero input", model("a", R"("cost":[{"input":2,"output":0}])"),
       false},
      {"empty cost list", model("a", R"("cost":[])"), false},
      {"no cost member",
       R"({"id":"a","providerID":"opencode","type":"chat","status":"active","enabled":true})",
       false},
      {"entry without output", model("a", R"("cost":[{"input":0}])"), false},
      {"entry with null input",
       model("a", R"("cost":[{"input":null,"output":0}])"), false},
      {"provider in other letter case",
       model("a", R"("providerID":"OpenCode")"), false},
      {"other provider", model("a", R"("providerID":"anthropic")"), false},
      {"status in other letter case", model("a", R"("status":"Active")"),
       false},
      {"status deprecated", model("a", R"("status":"deprecated")"), false},
      {"type other than chat", model("a", R"("type":"embedding")"), false},
      {"type in other letter case", model("a", R"("type":"Chat")"), false},
      {"not enabled", model("a", R"("enabled":false)"), false},
      {"enabled missing",
       R"({"id":"a","providerID":"opencode","type":"chat","status":"active","cost":[{"input":0,"output":0}]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refs = freeCatalog(parseCatalog("[" + c.entry + "]"));
    EXPECT_EQ(refs.size(), c.kept ? 1u : 0u);
  }
}

TEST(FreeCatalogTest, KeepsCatalogueOrderAndTheReferenceFields) {
  auto refs = freeCatalog(parseCatalog(
      "[" + model("z") + "," + model("paid", R"("cost":[{"input":1,"output":1}])") +
      "," + R"({"id":"a","providerID":"opencode-go","name":"Alpha","type":"chat",)"
      R"("status":"active","enabled":true,"cost":[{"input":0,"output":0}]})" + "," +
      model("m") + "]"));
  EXPECT_EQ(ids(refs), (std::vector<std::string>{"opencode/z", "opencode-go/a",
                                                 "opencode/m"}));
  EXPECT_EQ(refs[1].Name, "Alpha");
}

TEST(FreeCatalogTest, EmptyCatalogueIsAnEmptyJsonArray) {
  auto refs = freeCatalog({});
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(encodeFreeRefs(refs), "[]");
  EXPECT_EQ(encodeFreeRefs({{"a", "opencode", ""}, {"b", "opencode-go", "B"}}),
            R"([{"id":"a","providerID":"opencode"},{"id":"b","providerID":"opencode-go","name":"B"}])");
}

TEST(ChooseFreeTest, Rules) {
  const freeRef longcat{"longcat-2.5-free", "opencode", "LongCat"};
  const freeRef mimoGo{"mimo-v2.6-flash-free", "opencode-go", "MiMo Go"};
  const freeRef mimo{"mimo-v2.6-flash-free", "opencode", "MiMo"};
  const freeRef hy4{"hy4-flash-free", "opencode", "HY4"};
  const freeRef deepseek{"deepseek-v4.1-flash-free", "opencode", ""};
  const freeRef other{"other-free", "opencode", "Other"};
  const freeRef otherGo{"other-free", "opencode-go", "Other Go"};
  struct Case {
    const char* name;
    std::vector<freeRef> models;
    std::optional<freeRef> requested;
    std::optional<std::string> want;  // "provider/id"
  } cases[] = {
      {"preferred under opencode-go does not count", {mimoGo, longcat},
       std::nullopt, "opencode/longcat-2.5-free"},
      {"first preference wins over list order", {hy4, longcat, mimo},
       std::nullopt, "opencode/mimo-v2.6-flash-free"},
      {"later preferences in order", {deepseek, hy4}, std::nullopt,
       "opencode/hy4-flash-free"},
      {"last preference", {other, deepseek}, std::nullopt,
       "opencode/deepseek-v4.1-flash-free"},
      {"no preferred model: the first", {otherGo, other}, std::nullopt,
       "opencode-go/other-free"},
      {"only a preferred id under opencode-go: the first", {mimoGo, otherGo},
       std::nullopt, "opencode-go/mimo-v2.6-flash-free"},
      {"empty list", {}, std::nullopt, std::nullopt},
      {"requested model present", {mimo, other},
       freeRef{"other-free", "opencode", ""}, "opencode/other-free"},
      {"requested name plays no part", {mimo, other},
       freeRef{"other-free", "opencode", "Another name"}, "opencode/other-free"},
      {"requested provider must match", {mimo, other},
       freeRef{"other-free", "opencode-go", ""}, std::nullopt},
      {"requested match is exact", {mimo, other},
       freeRef{"Other-Free", "opencode", ""}, std::nullopt},
      {"requested model absent: no fallback", {mimo, longcat},
       freeRef{"gpt-paid", "openai", ""}, std::nullopt},
      {"requested among duplicates: the first", {otherGo, other},
       freeRef{"other-free", "opencode-go", ""}, "opencode-go/other-free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = chooseFree(c.models, c.requested);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Provider + "/" + got->ID, *c.want);
  }
}

TEST(ChooseFreeTest, AnswersTheModelWithItsName) {
  auto got = chooseFree({{"longcat-2.5-free", "opencode", "LongCat 2.5"}},
                        std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "LongCat 2.5");
}

}  // namespace
}  // namespace nuvra
