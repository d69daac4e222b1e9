/*
 * Pins the exact bytes of the writers, the leniency and the failures of the decoders, and the
 * limits of the identifier formats. Answers go through decodeAnswer, which chains the parser and
 * decodeReply as parseReply does, so errors can be compared by identity. Each table row names
 * itself with SCOPED_TRACE, which is how a failure inside a loop is traced to its case.
 */
#include "central/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra {
namespace {

// Follows the steps of parseReply but passes each error on without the added message.
Result<reply> decodeAnswer(std::string_view body) {
  json::Parser p;
  auto v = p.parse(body, json::Mode::kFirst);
  if (!v) return std::unexpected(v.error());
  reply r;
  auto st = decodeReply(*v, r);
  if (!st) return std::unexpected(st.error());
  return r;
}

TEST(WireTest, WorkJobIsWrittenInFieldOrderWithItsOmissions) {
  // Jobs are filled by position, so the rows depend on the field order of workJob as much as the
  // expected text does. Moving a field between others of the same type would still compile and put
  // values under the wrong names.
  struct Case {
    const char* name;
    workJob job;
    std::string want;
  } cases[] = {
      {"empty job", workJob{},
       R"({"after":0,"delivery":0,"id":"","work":"","sid":"","agent":"","text":"","model":null})"},
      {"every field",
       workJob{"k", "t", 5, -6, "id1", "agent-x", "ses_1", "plan", "oi <b>",
               freeRef{"m", "opencode", "Mimo"}},
       R"({"key":"k","target":"t","after":5,"delivery":-6,"id":"id1","work":"agent-x",)"
       R"("sid":"ses_1","agent":"plan","text":"oi \u003cb\u003e",)"
       R"("model":{"id":"m","providerID":"opencode","name":"Mimo"}})"},
      {"model without a name, target only",
       workJob{"", "t", 0, 0, "", "", "", "", "", freeRef{"m", "p", ""}},
       R"({"target":"t","after":0,"delivery":0,"id":"","work":"","sid":"","agent":"","text":"",)"
       R"("model":{"id":"m","providerID":"p"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeWorkJob(c.job), c.want);
  }
}

TEST(WireTest, FreeRefAndEnrollmentBytes) {
  EXPECT_EQ(encodeFreeRef(freeRef{"a", "b", ""}), R"({"id":"a","providerID":"b"})");
  // Only the name disappears when empty; empty id and providerID are still written.
  EXPECT_EQ(encodeFreeRef(freeRef{"", "", "N"}), R"({"id":"","providerID":"","name":"N"})");
  EXPECT_EQ(encodeEnrollment(enrollment{"0123", "s&"}),
            R"({"id":"0123","secret":"s\u0026"})");
}

TEST(WireTest, JobsAnswerDecodesIntoReplyAndBackToTheSameJob) {
  // Already in the writer's form: compact, in field order, with no empty key or target. That is
  // what allows the byte comparison at the end. In the raw literal the \n is a two-character JSON
  // escape, which decodes to a real line feed and is escaped again on the way out.
  std::string job =
      R"({"key":"k","target":"t","after":1,"delivery":2,"id":"0123456789abcdef0123456789abcdef",)"
      R"("work":"prompt","sid":"ses_9","agent":"build","text":"olá\n",)"
      R"("model":{"id":"m","providerID":"opencode","name":"M"}})";
  // The unknown member with nested values and the final line feed must both be passed over without
  // disturbing the job.
  auto r = decodeAnswer(R"({"job":)" + job + R"(,"extra":[1,{}]})" "\n");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Job);
  EXPECT_EQ(r->Job->ID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r->Job->Text, "olá\n");
  ASSERT_TRUE(r->Job->Model);
  EXPECT_EQ(r->Job->Model->Provider, "opencode");
  EXPECT_EQ(encodeWorkJob(*r->Job), job);
}

TEST(WireTest, ReplyMembersMatchInAnyCase) {
  // The want column is compared field by field, except for the job, where hasJob gives only its
  // presence. An empty object counts as a job, while null does not; a body that is just null gives
  // a reply with all its zero values.
  struct Case {
    const char* name;
    const char* body;
    reply want;
    bool hasJob;
  } cases[] = {
      {"start answer",
       R"({"id":"i","secret":"s","code":"AB12-CD34","expiresIn":600})",
       {{"i", "s"}, "AB12-CD34", 600, false, std::nullopt}, false},
      {"capital names",
       R"({"ID":"i","SECRET":"s","Code":"c","EXPIRESIN":5,"Paired":true})",
       {{"i", "s"}, "c", 5, true, std::nullopt}, false},
      {"null job and null fields",
       R"({"job":null,"paired":null,"id":null})", {}, false},
      {"json null", "null", {}, false},
      {"job present", R"({"job":{}})", {}, true},
      {"trailing text ignored", R"({"paired":true} <html>)",
       {{}, "", 0, true, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeAnswer(c.body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ID, c.want.ID);
    EXPECT_EQ(r->Secret, c.want.Secret);
    EXPECT_EQ(r->Code, c.want.Code);
    EXPECT_EQ(r->ExpiresIn, c.want.ExpiresIn);
    EXPECT_EQ(r->Paired, c.want.Paired);
    EXPECT_EQ(r->Job.has_value(), c.hasJob);
  }
}

TEST(WireTest, MalformedAnswersFail) {
  // Syntax rows fail in the parser, before any field is looked at. Type rows are well-formed JSON
  // that decodeReply refuses, also one or two levels down in the job and its model. Numbers are
  // not converted: 1.5 and "600" are both refused for expiresIn.
  struct Case {
    const char* name;
    const char* body;
    const ErrorId* id;
  } cases[] = {
      {"empty body", "", &json::errSyntax},
      {"not JSON", "<html></html>", &json::errSyntax},
      {"cut off", R"({"paired":tr)", &json::errSyntax},
      {"expiresIn as a float", R"({"expiresIn":1.5})", &json::errType},
      {"expiresIn as text", R"({"expiresIn":"600"})", &json::errType},
      {"paired as a number", R"({"paired":1})", &json::errType},
      {"job as an array", R"({"job":[]})", &json::errType},
      {"job id as a number", R"({"job":{"id":5}})", &json::errType},
      {"model as text", R"({"job":{"model":"m"}})", &json::errType},
      {"answer is an array", "[]", &json::errType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeAnswer(c.body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.id)) << r.error().text();
  }
}

TEST(WireTest, EnrollmentDecodesFromTheStateFile) {
  json::Parser p;
  auto v = p.parse(R"({"Id":"a","Secret":"b","other":1})" "\n");
  ASSERT_TRUE(v);
  enrollment e;
  // The one-letter values would fail validID and validSecret, yet decoding succeeds: format is a
  // separate check that the loader makes later.
  ASSERT_TRUE(decodeEnrollment(*v, e));
  EXPECT_EQ(e.ID, "a");
  EXPECT_EQ(e.Secret, "b");
}

TEST(WireTest, IdentifierFormatsMatchTheWholeText) {
  // The base texts have exactly 32 and 43 characters. Rows that drop the first character and
  // append another keep that length, so only the character check can refuse them; the 31, 33, 42
  // and 44 rows test the length.
  const std::string id32 = "0123456789abcdef0123456789abcdef";
  const std::string secret43 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij_-01234";
  // One function pointer per row lets the three checks share the table. "AB12C-D34" has the right
  // length and only valid characters, and fails because position 4 holds C instead of the dash.
  // The NUL is appended as a counted string, since a plain literal would end before it.
  struct Case {
    const char* name;
    bool (*check)(std::string_view);
    std::string text;
    bool want;
  } cases[] = {
      {"id: 32 lower hex", validID, id32, true},
      {"id: all zeros", validID, std::string(32, '0'), true},
      {"id: 31", validID, id32.substr(1), false},
      {"id: 33", validID, id32 + "a", false},
      {"id: upper case", validID, "0123456789ABCDEF0123456789abcdef", false},
      {"id: g", validID, std::string(31, 'a') + "g", false},
      {"id: trailing line feed", validID, id32 + "\n", false},
      {"id: line feed in place of the last", validID, id32.substr(1) + "\n",
       false},
      {"id: empty", validID, "", false},
      {"id: NUL inside", validID, std::string(31, 'a') + std::string(1, '\0'),
       false},
      {"secret: 43", validSecret, secret43, true},
      {"secret: 42", validSecret, secret43.substr(1), false},
      {"secret: 44", validSecret, secret43 + "a", false},
      {"secret: plus", validSecret, secret43.substr(1) + "+", false},
      {"secret: slash", validSecret, secret43.substr(1) + "/", false},
      {"secret: padding", validSecret, secret43.substr(1) + "=", false},
      {"secret: trailing line feed", validSecret, secret43 + "\n", false},
      {"code: upper hex", validCode, "AB12-CD34", true},
      {"code: digits", validCode, "0000-9999", true},
      {"code: lower case", validCode, "ab12-CD34", false},
      {"code: no dash", validCode, "AB12CD34", false},
      {"code: other separator", validCode, "AB12_CD34", false},
      {"code: G", validCode, "AB1G-CD34", false},
      {"code: five then three", validCode, "AB12C-D34", false},
      {"code: longer", validCode, "AB12-CD345", false},
      {"code: trailing line feed", validCode, "AB12-CD34\n", false},
      {"code: leading space", validCode, " AB12-CD34", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.text), c.want);
  }
}

}  // namespace
}  // namespace nuvra
