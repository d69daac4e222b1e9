#include "central/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "central/central_config.h"
#include "support/fake_central.h"
#include "support/fake_https.h"
#include "support/silent_server.h"

namespace nuvra {
namespace {

using nuvra::testing::FakeServer;
using nuvra::testing::NoProxyEnv;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

class CloudTest : public ::testing::Test {
 protected:
  cloudOptions options() const {
    cloudOptions o;
    o.origin = fake_.origin();
    o.caFile = fake_.caFile();
    return o;
  }

  // The headers a request carried, names in lower case, without the ones
  // the fake server adds for itself.
  static std::set<std::string> headerNames(
      const nuvra::testing::RecordedRequest& r) {
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) {
      std::string n = k;
      std::transform(n.begin(), n.end(), n.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      if (n.starts_with("remote_") || n.starts_with("local_")) continue;
      names.insert(n);
    }
    return names;
  }

  NoProxyEnv noProxy_;
  FakeServer fake_;
};

TEST_F(CloudTest, EndpointIsOriginConnectorsPathAndEndpointPath) {
  cloudOptions o;
  o.origin = "https://central.example";
  EXPECT_EQ(cloud(o).endpoint("/poll"),
            "https://central.example/mobile-api/accounts/connectors/poll");
}

TEST_F(CloudTest, EachEndpointGetsExactBodyAndHeaders) {
  auto data = json::RawValue::parse(R"({"rows": [1, {"a": "<b>"}]})");
  ASSERT_TRUE(data);
  struct Case {
    const char* path;
    json::Map body;
    const char* bearer;
    std::string want;
  } cases[] = {
      {"/start",
       json::Map().set("platform", "darwin").set("name", "Mac de Ana"),
       "", R"({"name":"Mac de Ana","platform":"darwin"})"},
      {"/poll", json::Map().set("id", kID), kSecret,
       std::string(R"({"id":")") + kID + R"("})"},
      {"/heartbeat",
       json::Map()
           .set("workspace", true)
           .set("persistentAgent", false)
           .set("opencode", true)
           .set("id", kID)
           .set("build", false),
       kSecret,
       std::string(R"({"build":false,"id":")") + kID +
           R"(","opencode":true,"persistentAgent":false,"workspace":true})"},
      {"/jobs", json::Map().set("id", kID), kSecret,
       std::string(R"({"id":")") + kID + R"("})"},
      {"/result",
       json::Map()
           .set("status", 200)
           .set("job", "fedcba9876543210fedcba9876543210")
           .set("id", kID)
           .set("data", *data),
       kSecret,
       std::string(R"({"data":{"rows":[1,{"a":"\u003cb\u003e"}]},"id":")") +
           kID +
           R"(","job":"fedcba9876543210fedcba9876543210","status":200})"},
  };
  cloud c(options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    std::size_t before = fake_.requestCount();
    auto r = c.send(CancelToken(), k.path, k.body, k.bearer);
    ASSERT_TRUE(r) << r.error().text();
    auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& req = seen.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, std::string(kConnectorsPath) + k.path);
    EXPECT_EQ(req.body, k.want);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), "Nuvra-Connector/0.1");
    std::set<std::string> want{"accept", "content-length", "content-type",
                               "host", "user-agent"};
    if (k.bearer[0] != '\0') {
      EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + k.bearer);
      want.insert("authorization");
    }
    EXPECT_EQ(headerNames(req), want);
  }
}

TEST_F(CloudTest, EmptySecretSendsNoAuthorizationHeader) {
  auto r = cloud(options()).send(CancelToken(), "/poll",
                                 json::Map().set("id", kID), "");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(fake_.requestCount(), 1u);
  EXPECT_FALSE(fake_.requests()[0].hasHeader("Authorization"));
}

TEST_F(CloudTest, AnswerOf200DecodesIntoReply) {
  fake_.reply(200, std::string(R"({"ID":")") + kID + R"(","Secret":")" +
                       kSecret +
                       R"(","code":"AB12-CD34","ExpiresIn":300,"PAIRED":true,)"
                       R"("extra":{"x":[1,2]},"job":{"id":"j","work":"sessions"}})");
  auto r = cloud(options()).send(CancelToken(), "/start",
                                 json::Map().set("name", "m"), "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ID, kID);
  EXPECT_EQ(r->Secret, kSecret);
  EXPECT_EQ(r->Code, "AB12-CD34");
  EXPECT_EQ(r->ExpiresIn, 300);
  EXPECT_TRUE(r->Paired);
  ASSERT_TRUE(r->Job);
  EXPECT_EQ(r->Job->ID, "j");
  EXPECT_EQ(r->Job->Work, "sessions");
}

TEST_F(CloudTest, NullAnswerGivesZeroReply) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {{"null", "null"},
               {"empty object", "{}"},
               {"null members", R"({"job":null,"paired":null,"id":null})"}};
  cloud c(options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.reply(200, k.body);
    auto r = c.send(CancelToken(), "/jobs", json::Map().set("id", kID), kSecret);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ID, "");
    EXPECT_FALSE(r->Paired);
    EXPECT_EQ(r->ExpiresIn, 0);
    EXPECT_FALSE(r->Job);
  }
}

TEST_F(CloudTest, UndecodableAnswersFail) {
  struct Case {
    const char* name;
    std::string body;
    const ErrorId* want;
  } cases[] = {
      {"empty body", "", &json::errSyntax},
      {"not json", "<html>oi</html>", &json::errSyntax},
      {"wrong member type", R"({"paired":"sim"})", &json::errType},
      {"not an object", "[1,2]", &json::errType},
      {"document longer than the cap",
       R"({"code":")" + std::string(kReplyCap, 'x') + R"("})",
       &json::errSyntax},
  };
  cloud c(options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.reply(200, k.body);
    auto r = c.send(CancelToken(), "/poll", json::Map().set("id", kID), kSecret);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*k.want)) << r.error().text();
    EXPECT_FALSE(r.error().httpStatus());
  }
}

TEST_F(CloudTest, OnlyTheFirstValueWithinTheCapCounts) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"junk after the value", R"({"paired":true} not json at all)"},
      {"second value", R"({"paired":true}{"paired":false})"},
      {"junk running past the cap",
       R"({"paired":true})" + std::string(3 * kReplyCap, '#')},
      {"value just within the cap",
       R"({"code":")" + std::string(kReplyCap - 30, 'x') +
           R"(","paired":true})" + std::string(100, ' ')},
  };
  cloud c(options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.reply(200, k.body);
    auto r = c.send(CancelToken(), "/poll", json::Map().set("id", kID), kSecret);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->Paired);
  }
}

TEST_F(CloudTest, StatusOtherThan200IsRequestError) {
  FakeServer elsewhere;
  std::string location = elsewhere.url("/mobile-api/accounts/connectors/poll");
  struct Case {
    int status;
    bool revoked;
  } cases[] = {{201, false}, {204, false}, {302, false},
               {401, true},  {403, false}, {500, false}};
  cloud c(options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    fake_.setHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = k.status;
      res.set_header("Location", location);
      if (k.status != 204) {
        res.set_content(R"({"paired":true,"error":"detalhe"})",
                         "application/json");
      }
    });
    auto r = c.send(CancelToken(), "/poll", json::Map().set("id", kID), kSecret);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errRequest));
    EXPECT_EQ(r.error().httpStatus(), k.status);
    EXPECT_EQ(r.error().text(),
              "a central retornou HTTP " + std::to_string(k.status));
    EXPECT_EQ(isRevoked(r.error()), k.revoked);
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(CloudTest, ConnectionIsReusedAcrossExchanges) {
  cloud c(options());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(CancelToken(), "/jobs", json::Map().set("id", kID),
                       kSecret));
  }
  EXPECT_EQ(fake_.connectionCount(), 1u);
}

TEST_F(CloudTest, CancelledTokenAbortsAStalledExchange) {
  fake_.stall();
  cloud c(options());
  CancelToken token;
  Clock::time_point cancelledAt{};
  std::thread canceller([&] {
    fake_.waitForRequests(1, std::chrono::seconds(5));
    // Lets the exchange settle into waiting for the answer.
    std::this_thread::sleep_for(milliseconds(300));
    cancelledAt = Clock::now();
    token.cancel();
  });
  auto r = c.send(token, "/jobs", json::Map().set("id", kID), kSecret);
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCancelled)) << r.error().text();
  EXPECT_FALSE(isRevoked(r.error()));
  EXPECT_LT(returnedAt - cancelledAt, milliseconds(500));
}

TEST_F(CloudTest, OverallLimitEndsAStalledExchange) {
  fake_.stall();
  cloudOptions o = options();
  o.timeout = milliseconds(300);
  auto start = Clock::now();
  auto r = cloud(o).send(CancelToken(), "/heartbeat",
                         json::Map().set("id", kID), kSecret);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(http::errTimeout)) << r.error().text();
  EXPECT_FALSE(r.error().is(errCancelled));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(CloudFaultTest, BrokenAnswersAndSilentCentralsFailWithinTheLimit) {
  using Misbehaviour = nuvra::testing::FakeCentral::Misbehaviour;
  NoProxyEnv noProxy;
  nuvra::testing::FakeCentral central;
  nuvra::testing::SilentServer silent;
  struct Case {
    const char* name;
    Misbehaviour misbehaviour;
    bool silent;
    const ErrorId* want;
  } cases[] = {
      {"connection dropped in the middle of the answer", Misbehaviour::cut,
       false, &http::errTransport},
      {"answer trickling one byte a second", Misbehaviour::trickle, false,
       &http::errTimeout},
      {"connection accepted, not even a handshake", Misbehaviour::none, true,
       &http::errTimeout},
  };
  constexpr milliseconds kLimit(2500);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    central.misbehave(k.misbehaviour);
    cloudOptions o = central.options(kLimit);
    if (k.silent) o.origin = silent.origin();
    auto start = Clock::now();
    auto r = cloud(o).send(CancelToken(), "/jobs", json::Map().set("id", kID),
                           kSecret);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*k.want)) << r.error().text();
    EXPECT_LT(Clock::now() - start, kLimit + std::chrono::seconds(2));
  }
  EXPECT_EQ(silent.accepted().size(), 1u);
}

TEST_F(CloudTest, UntrustedCentralIsATransportError) {
  cloudOptions o = options();
  o.caFile.clear();  // the system store does not know the test authority
  auto r = cloud(o).send(CancelToken(), "/poll", json::Map().set("id", kID),
                         kSecret);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(http::errTransport)) << r.error().text();
  EXPECT_EQ(fake_.requestCount(), 0u);
}

TEST(CloudOptionsTest, DefaultsAreTheBuildSettings) {
  cloudOptions o = cloudOptions::fromBuild();
  EXPECT_EQ(o.origin, build::kCentralOrigin);
  EXPECT_EQ(o.caFile, build::kCentralCaFile);
  EXPECT_EQ(o.timeout, milliseconds(12000));
}

}  // namespace
}  // namespace nuvra
