// The local central in process: the connector's endpoints over HTTPS,
// driven where it proves the wire by the connector's own client (`cloud`,
// `send`, `pair`), and the app API over HTTP with its origin checks and
// long polls.
#include "central.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <regex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "central/client.h"
#include "central/pairing.h"
#include "central/wire.h"
#include "core/cancel.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/unicode.h"
#include "support/chunked_client.h"
#include "support/fake_https.h"
#include "support/temp_dir.h"

namespace nuvra::devcentral {
namespace {

using nuvra::testing::NoProxyEnv;
using nuvra::testing::ScopedTempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: sanitizer builds on a busy machine are slow.
constexpr auto kBound = 20s;
constexpr const char* kJson = "application/json";

// An output stream whose text another thread can wait for.
class SharedOut : public std::streambuf {
 public:
  // The first group of re once the text matches it; empty after the bound.
  std::string waitFor(const std::regex& re, milliseconds bound) {
    std::unique_lock lock(mu_);
    std::smatch m;
    cv_.wait_for(lock, bound, [&] { return std::regex_search(text_, m, re); });
    return m.size() > 1 ? m[1].str() : std::string();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class CentralTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  CentralOptions options() {
    CentralOptions o;
    o.dataDir = dir_.path().string();
    o.httpsPort = 0;
    o.appPort = 0;
    o.keepAliveSeconds = 1;
    o.log = [this](const std::string& line) {
      {
        std::lock_guard lock(logMu_);
        log_.push_back(line);
      }
      logCv_.notify_all();
    };
    return o;
  }

  void start(CentralOptions o) {
    auto c = Central::start(std::move(o));
    ASSERT_TRUE(c) << c.error().text();
    central_ = std::move(*c);
    cloudOptions co;
    co.origin = central_->centralOrigin();
    co.caFile = central_->tls().caCert;
    cloud_ = std::make_unique<cloud>(co);
    http::ClientOptions ho;
    ho.proxy = http::ProxyMode::none;
    ho.caFile = central_->tls().caCert;
    ho.timeout = kBound;
    ho.bodyCap = 8 << 20;
    http_ = std::make_unique<http::Client>(ho);
  }
  void start() { start(options()); }

  void stop() {
    cloud_.reset();
    http_.reset();
    if (central_) central_->stop();
    central_.reset();
  }

  CancelToken bounded() const { return CancelToken().withTimeout(kBound); }

  Result<reply> send(std::string_view path, const json::Map& body,
                     std::string_view bearer) {
    return cloud_->send(bounded(), path, body, bearer);
  }

  http::Response request(const std::string& method, const std::string& url,
                         std::optional<std::string> body,
                         std::vector<std::string> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = url;
    // "Name: value"; "Name:" sends the header empty.
    for (const auto& h : headers) {
      size_t colon = h.find(':');
      size_t value = h.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(h.substr(0, colon), value == std::string::npos
                                                       ? std::string()
                                                       : h.substr(value));
    }
    req.body = std::move(body);
    auto res = http_->send(bounded(), req);
    EXPECT_TRUE(res) << res.error().text();
    return res ? *res : http::Response{};
  }

  // A request to one of the connector's endpoints.
  http::Response connector(const std::string& method, const std::string& path,
                           std::optional<std::string> body,
                           std::vector<std::string> headers = {}) {
    return request(
        method, central_->centralOrigin() + std::string(kConnectorsPath) + path,
        std::move(body), std::move(headers));
  }

  // A request of the phone simulator, with its token: JSON when there is
  // a body.
  http::Response app(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt,
                     std::vector<std::string> headers = {}) {
    if (body) headers.push_back(std::string("Content-Type: ") + kJson);
    headers.push_back(tokenHeader());
    return request(method, central_->appOrigin() + path, std::move(body),
                   std::move(headers));
  }

  std::string tokenHeader() const {
    return "Authorization: Bearer " + central_->appToken();
  }

  // A machine that asked for a code and had it confirmed in the app; online
  // (one heartbeat sent) unless told otherwise.
  enrollment pairMachine(const std::string& name, bool online = true) {
    auto started = send(
        "/start", json::Map().set("name", name).set("platform", "linux"), "");
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return {};
    auto res =
        app("POST", "/api/pair", R"({"code":")" + started->Code + R"("})");
    EXPECT_EQ(res.status, 200) << res.body;
    if (online) {
      auto beat = send("/heartbeat", json::Map().set("id", started->ID),
                       started->Secret);
      EXPECT_TRUE(beat) << beat.error().text();
    }
    return {started->ID, started->Secret};
  }

  // Queues a job through the app API; its id.
  std::string queue(const std::string& computer, const std::string& body) {
    auto res = app("POST", "/api/computers/" + computer + "/jobs", body);
    EXPECT_EQ(res.status, 200) << res.body;
    json::Parser p;
    auto v = p.parse(res.body);
    if (!v) return {};
    auto id = v->member("id");
    return id ? std::string(id->getString().value_or("")) : std::string();
  }

  // One member of a JSON text, compact ("" when absent).
  static std::string member(const std::string& text, std::string_view name) {
    json::Parser p;
    auto v = p.parse(text);
    if (!v) return "";
    auto m = v->member(name);
    return m ? m->raw().text() : "";
  }

  std::vector<std::string> waitForLog(size_t n) {
    std::unique_lock lock(logMu_);
    logCv_.wait_for(lock, kBound, [&] { return log_.size() >= n; });
    return log_;
  }

  NoProxyEnv noProxy_;
  ScopedTempDir dir_;
  std::unique_ptr<Central> central_;
  std::unique_ptr<cloud> cloud_;
  std::unique_ptr<http::Client> http_;
  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<std::string> log_;
};

TEST_F(CentralTest, ConnectorPairsOnceThePhoneAppConfirmsItsCode) {
  start();
  SharedOut shown;
  std::ostream out(&shown);
  pairOptions po;
  po.pollPeriod = 20ms;
  po.platform = "linux";
  po.out = &out;
  std::string state = dir_.file("connector/connector.json");
  auto pairing = std::async(std::launch::async, [&] {
    return pair(bounded(), *cloud_, "Mac de Ana", state, desktop{}, po);
  });

  std::string code = shown.waitFor(
      std::regex("Seu código: ([A-F0-9]{4}-[A-F0-9]{4})"), kBound);
  ASSERT_FALSE(code.empty());
  auto confirmed = app("POST", "/api/pair",
                       R"({"code":")" + code + R"(","name":"Mac da Ana"})");
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  auto got = pairing.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(validID(got->ID));
  EXPECT_TRUE(validSecret(got->Secret));
  EXPECT_EQ(member(confirmed.body, "id"), "\"" + got->ID + "\"");
  EXPECT_EQ(member(confirmed.body, "name"), "\"Mac da Ana\"");

  // Still paired on every later "/poll", as at a later start.
  auto poll = send("/poll", json::Map().set("id", got->ID), got->Secret);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_TRUE(poll->Paired);
  auto list = app("GET", "/api/computers");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("name":"Mac da Ana","platform":"linux")"),
            std::string::npos)
      << list.body;
}

TEST_F(CentralTest, StartIssuesWhatTheConnectorAccepts) {
  start();
  auto r =
      send("/start",
           json::Map().set("name", "  Mac  ").set("platform", "darwin"), "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(validID(r->ID));
  EXPECT_TRUE(validSecret(r->Secret));
  EXPECT_TRUE(validCode(r->Code));
  EXPECT_EQ(r->ExpiresIn, 600);
  // Before the phone app confirms: not paired, and nothing else is allowed.
  auto poll = send("/poll", json::Map().set("id", r->ID), r->Secret);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_FALSE(poll->Paired);
  auto beat = send("/heartbeat", json::Map().set("id", r->ID), r->Secret);
  ASSERT_FALSE(beat);
  EXPECT_TRUE(isRevoked(beat.error()));
}

TEST_F(CentralTest, CodeExpiresAfterItsLifetime) {
  auto o = options();
  o.codeLifetime = 300ms;
  start(o);
  auto r = send("/start",
                json::Map().set("name", "Mac").set("platform", "linux"), "");
  // The code was made before the answer came, so it has expired 400 ms
  // after, however long the request took.
  auto answered = Steady::now();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ExpiresIn, 1);  // whole seconds, rounded up

  std::this_thread::sleep_until(answered + 400ms);
  auto poll = send("/poll", json::Map().set("id", r->ID), r->Secret);
  ASSERT_FALSE(poll);
  EXPECT_TRUE(isRevoked(poll.error()));
  auto confirm = app("POST", "/api/pair", R"({"code":")" + r->Code + R"("})");
  EXPECT_EQ(confirm.status, 410) << confirm.body;
  EXPECT_EQ(member(confirm.body, "error").front(), '"');
}

TEST_F(CentralTest, WrongOrMissingCredentialsAre401) {
  start();
  enrollment a = pairMachine("A");
  enrollment b = pairMachine("B");
  enrollment gone = pairMachine("C");
  ASSERT_EQ(app("POST", "/api/computers/" + gone.ID + "/revoke", "{}").status,
            200);
  std::string otherSecret(43, 'x');

  struct Case {
    const char* name;
    std::string id;
    std::string authorization;  // the whole header; empty: none
  } cases[] = {
      {"no header", a.ID, ""},
      {"basic scheme", a.ID, "Authorization: Basic " + a.Secret},
      {"secret of 42 characters", a.ID,
       "Authorization: Bearer " + a.Secret.substr(1)},
      {"unknown secret", a.ID, "Authorization: Bearer " + otherSecret},
      {"another machine's secret", a.ID, "Authorization: Bearer " + b.Secret},
      {"unknown machine", std::string(32, 'e'),
       "Authorization: Bearer " + a.Secret},
      {"revoked machine", gone.ID, "Authorization: Bearer " + gone.Secret},
  };
  const std::string contentType = std::string("Content-Type: ") + kJson;
  for (const char* path : {"/poll", "/heartbeat", "/jobs", "/result"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      std::vector<std::string> headers{contentType};
      if (!c.authorization.empty()) headers.push_back(c.authorization);
      std::string body = R"({"id":")" + c.id + R"(","job":")" +
                         std::string(32, 'a') +
                         R"(","status":200,"data":null})";
      auto res = connector("POST", path, body, headers);
      EXPECT_EQ(res.status, 401) << res.body;
    }
  }
  // The connector's own client sees a revocation.
  for (const char* path : {"/poll", "/heartbeat", "/jobs"}) {
    auto r = send(path, json::Map().set("id", gone.ID), gone.Secret);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isRevoked(r.error())) << path;
  }
}

TEST_F(CentralTest, BadRequestsAre4xxAndTheCentralGoesOn) {
  start();
  enrollment m = pairMachine("Mac");
  std::string bearer = "Authorization: Bearer " + m.Secret;
  std::string id = R"("id":")" + m.ID + R"(")";
  std::string big(kConnectorBodyCap + 10, ' ');
  std::string unknownJob(32, 'b');

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string contentType;
    std::string body;
    bool auth;
    int want;
  } cases[] = {
      {"GET", "GET", "/poll", kJson, "{" + id + "}", true, 405},
      {"PUT", "PUT", "/start", kJson, "{}", false, 405},
      {"unknown endpoint", "POST", "/register", kJson, "{}", false, 404},
      {"text body", "POST", "/start", "text/plain", "{}", false, 415},
      {"no content type", "POST", "/start", "", "{}", false, 415},
      {"empty body", "POST", "/start", kJson, "", false, 400},
      {"not JSON", "POST", "/start", kJson, "name=x", false, 400},
      {"array", "POST", "/start", kJson, "[]", false, 400},
      {"two values", "POST", "/start", kJson, "{} {}", false, 400},
      {"name not text", "POST", "/start", kJson,
       R"({"name":5,"platform":"linux"})", false, 400},
      {"blank name", "POST", "/start", kJson,
       R"({"name":"   ","platform":"linux"})", false, 400},
      {"name of 65 characters", "POST", "/start", kJson,
       R"({"name":")" + std::string(65, 'n') + R"(","platform":"linux"})",
       false, 400},
      {"name with a line feed", "POST", "/start", kJson,
       R"({"name":"a\nb","platform":"linux"})", false, 400},
      {"no platform", "POST", "/start", kJson, R"({"name":"x"})", false, 400},
      {"body over the cap", "POST", "/start", kJson, big, false, 413},
      {"id not text", "POST", "/poll", kJson, R"({"id":5})", true, 400},
      {"id in capitals", "POST", "/poll", kJson,
       R"({"id":")" + std::string(32, 'A') + R"("})", true, 400},
      {"flag not boolean", "POST", "/heartbeat", kJson,
       "{" + id + R"(,"opencode":"yes"})", true, 400},
      {"job id malformed", "POST", "/result", kJson,
       "{" + id + R"(,"job":"x","status":200})", true, 400},
      {"status as text", "POST", "/result", kJson,
       "{" + id + R"(,"job":")" + unknownJob + R"(","status":"200"})", true,
       400},
      {"status out of range", "POST", "/result", kJson,
       "{" + id + R"(,"job":")" + unknownJob + R"(","status":99})", true, 400},
      {"no status", "POST", "/result", kJson,
       "{" + id + R"(,"job":")" + unknownJob + R"("})", true, 400},
      {"unknown job", "POST", "/result", kJson,
       "{" + id + R"(,"job":")" + unknownJob + R"(","status":200,"data":[]})",
       true, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (!c.contentType.empty())
      headers.push_back("Content-Type: " + c.contentType);
    if (c.auth) headers.push_back(bearer);
    auto res = connector(c.method, c.path, c.body, headers);
    EXPECT_EQ(res.status, c.want) << res.body;
    // Every refusal is a JSON object with a message.
    EXPECT_NE(member(res.body, "error"), "") << res.body;
  }
  auto again = send("/poll", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Paired);
}

TEST_F(CentralTest, JobIsHandedOutOnceAndItsResultReachesTheApp) {
  start();
  enrollment m = pairMachine("Mac");
  std::string jobId = queue(
      m.ID,
      R"({"work":"messages","sid":"ses_0123456789ab","model":{"id":"m","providerID":"p"}})");
  ASSERT_TRUE(validID(jobId));
  auto read = app("GET", "/api/jobs/" + jobId);
  EXPECT_EQ(member(read.body, "state"), "\"queued\"");

  auto first = send("/jobs", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->Job);
  EXPECT_EQ(first->Job->ID, jobId);
  EXPECT_EQ(first->Job->Work, "messages");
  EXPECT_EQ(first->Job->SID, "ses_0123456789ab");
  ASSERT_TRUE(first->Job->Model);
  EXPECT_EQ(first->Job->Model->Provider, "p");
  auto second = send("/jobs", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->Job);

  // The app waits for the result while the connector posts it.
  auto waiting = std::async(std::launch::async, [&] {
    return app("GET", "/api/jobs/" + jobId + "?wait=15000");
  });
  std::string rows(300000, 'x');
  auto data = json::RawValue::parse(R"([{"id":"msg_1","type":"user","text":")" +
                                    rows + R"("}])");
  ASSERT_TRUE(data);
  auto posted = send("/result",
                     json::Map()
                         .set("id", m.ID)
                         .set("job", jobId)
                         .set("status", 200)
                         .set("data", *data),
                     m.Secret);
  ASSERT_TRUE(posted) << posted.error().text();
  auto done = waiting.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(member(done.body, "state"), "\"done\"");
  EXPECT_EQ(member(done.body, "status"), "200");
  EXPECT_EQ(member(done.body, "data"), data->text());

  // A second result for the same job is refused.
  auto again =
      send("/result",
           json::Map().set("id", m.ID).set("job", jobId).set("status", 502),
           m.Secret);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().httpStatus(), 409);
}

TEST_F(CentralTest, ResultForAJobNotYetHandedOutIsRefused) {
  start();
  enrollment m = pairMachine("Mac");
  std::string jobId = queue(m.ID, R"({"work":"list"})");
  auto r =
      send("/result",
           json::Map().set("id", m.ID).set("job", jobId).set("status", 200),
           m.Secret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().httpStatus(), 409);
}

TEST_F(CentralTest, QueueAndWaitAnswersOnceTheConnectorRanTheJob) {
  start();
  enrollment m = pairMachine("Mac");
  auto waiting = std::async(std::launch::async, [&] {
    return app("POST", "/api/computers/" + m.ID + "/jobs?wait=15000",
               R"({"work":"create","agent":"build"})");
  });
  // The connector's side: poll as the loop does until the job is there.
  std::optional<workJob> job;
  CancelToken give = bounded();
  while (!job && !give.done()) {
    auto r = send("/jobs", json::Map().set("id", m.ID), m.Secret);
    ASSERT_TRUE(r) << r.error().text();
    job = r->Job;
    if (!job) give.waitFor(20ms);
  }
  ASSERT_TRUE(job);
  auto denied =
      json::RawValue::parse(R"({"error":"Modo não autorizado no PC."})");
  ASSERT_TRUE(denied);
  ASSERT_TRUE(send("/result",
                   json::Map()
                       .set("id", m.ID)
                       .set("job", job->ID)
                       .set("status", 403)
                       .set("data", *denied),
                   m.Secret));
  auto done = waiting.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(member(done.body, "status"), "403");
  EXPECT_EQ(member(done.body, "data"), denied->text());
}

TEST_F(CentralTest, LongPollEndsAtItsBound) {
  auto o = options();
  o.longPollLimit = 500ms;
  start(o);
  enrollment m = pairMachine("Mac");
  std::string jobId = queue(m.ID, R"({"work":"list"})");

  struct Case {
    const char* name;
    std::string query;
    milliseconds least;
  } cases[] = {
      {"asked bound", "?wait=200", 200ms},
      {"capped at the limit", "?wait=600000", 500ms},
      {"no wait", "", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = Steady::now();
    auto res = app("GET", "/api/jobs/" + jobId + c.query);
    auto took = Steady::now() - began;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(member(res.body, "state"), "\"queued\"");
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, 10s);
  }
}

// A connector that is paused (stopped by a signal, asleep) takes no job;
// the phone app gives up on it after its wait, so the central must never
// hand it out later, when the connector comes back.
TEST_F(CentralTest, JobNotTakenWithinItsWithdrawTimeIsNeverHandedOut) {
  start();
  enrollment m = pairMachine("Mac");
  auto began = Steady::now();
  auto res =
      app("POST", "/api/computers/" + m.ID + "/jobs?wait=15000&withdraw=300",
          R"({"work":"prompt","sid":"ses_0123456789ab","text":"oi"})");
  auto took = Steady::now() - began;
  EXPECT_EQ(res.status, 200) << res.body;
  // The long poll ends when the job is withdrawn, not at its own bound.
  EXPECT_EQ(member(res.body, "state"), "\"withdrawn\"");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  std::string jobId = member(res.body, "id");
  jobId = jobId.substr(1, jobId.size() - 2);
  ASSERT_TRUE(validID(jobId)) << res.body;
  EXPECT_EQ(member(app("GET", "/api/jobs/" + jobId + "?wait=5000").body,
                   "state"),
            "\"withdrawn\"");

  // The connector comes back: the withdrawn job is not there; one queued
  // without a limit, or taken in time, is handed out as before.
  auto back = send("/jobs", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->Job);
  std::string later = queue(m.ID, R"({"work":"list"})");
  auto taken = send("/jobs", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(taken && taken->Job);
  EXPECT_EQ(taken->Job->ID, later);
  auto inTime =
      app("POST", "/api/computers/" + m.ID + "/jobs?withdraw=60000",
          R"({"work":"models"})");
  EXPECT_EQ(member(inTime.body, "state"), "\"queued\"");
  auto got = send("/jobs", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(got && got->Job);
  EXPECT_EQ(got->Job->Work, "models");
  // A result for the withdrawn job is refused: it was never handed out.
  auto r =
      send("/result",
           json::Map().set("id", m.ID).set("job", jobId).set("status", 200),
           m.Secret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().httpStatus(), 409);
}

TEST_F(CentralTest, StoppingEndsWaitingLongPolls) {
  start();
  enrollment m = pairMachine("Mac");
  std::string jobId = queue(m.ID, R"({"work":"list"})");
  auto waiting = std::async(std::launch::async, [&] {
    http::Request req;
    req.url = central_->appOrigin() + "/api/jobs/" + jobId + "?wait=25000";
    return http_->send(bounded(), req);
  });
  // Give the poll time to begin waiting; it ends either way below.
  std::this_thread::sleep_for(200ms);
  auto began = Steady::now();
  central_->stop();
  EXPECT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(Steady::now() - began, 10s);
}

TEST_F(CentralTest, TwoConnectorsAtOnceEachGetTheirOwnJobs) {
  start();
  enrollment a = pairMachine("A");
  enrollment b = pairMachine("B");
  std::vector<std::string> forA, forB;
  for (int i = 0; i < 3; ++i) {
    forA.push_back(queue(a.ID, R"({"work":"list"})"));
    forB.push_back(queue(b.ID, R"({"work":"models"})"));
  }
  // Each connector beats and polls on its own thread, as two computers do.
  auto connectorRun = [&](enrollment e, bool flags) {
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) {
      auto beat = send("/heartbeat",
                       json::Map()
                           .set("id", e.ID)
                           .set("opencode", flags)
                           .set("workspace", flags)
                           .set("persistentAgent", false)
                           .set("build", flags),
                       e.Secret);
      EXPECT_TRUE(beat) << beat.error().text();
      auto r = send("/jobs", json::Map().set("id", e.ID), e.Secret);
      EXPECT_TRUE(r) << r.error().text();
      if (!r || !r->Job) continue;
      got.push_back(r->Job->ID);
      auto posted = send("/result",
                         json::Map()
                             .set("id", e.ID)
                             .set("job", r->Job->ID)
                             .set("status", 200)
                             .set("data", *json::RawValue::parse("[]")),
                         e.Secret);
      EXPECT_TRUE(posted) << posted.error().text();
    }
    return got;
  };
  auto runA = std::async(std::launch::async, connectorRun, a, true);
  auto runB = std::async(std::launch::async, connectorRun, b, false);
  EXPECT_EQ(runA.get(), forA);
  EXPECT_EQ(runB.get(), forB);

  // One computer cannot answer for the other.
  std::string lateB = queue(b.ID, R"({"work":"list"})");
  ASSERT_TRUE(send("/jobs", json::Map().set("id", b.ID), b.Secret));
  auto cross =
      send("/result",
           json::Map().set("id", a.ID).set("job", lateB).set("status", 200),
           a.Secret);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().httpStatus(), 404);

  auto list = app("GET", "/api/computers");
  json::Parser p;
  auto v = p.parse(list.body);
  ASSERT_TRUE(v);
  auto computers = v->member("computers");
  ASSERT_TRUE(computers);
  ASSERT_EQ(computers->size(), 2u);
  for (json::Value c : computers->elements()) {
    bool isA = c.member("id")->getString().value() == a.ID;
    SCOPED_TRACE(isA ? "A" : "B");
    EXPECT_TRUE(c.member("online")->getBool().value());
    EXPECT_EQ(c.member("opencode")->getBool().value(), isA);
    EXPECT_EQ(c.member("build")->getBool().value(), isA);
    EXPECT_FALSE(c.member("persistentAgent")->getBool().value());
  }
}

TEST_F(CentralTest, ComputerIsOfflineOnceItsLastHeartbeatIsOlderThanTheWindow) {
  auto o = options();
  o.onlineWindow = 50ms;
  start(o);
  enrollment m = pairMachine("Mac", false);
  auto before = app("GET", "/api/computers");
  EXPECT_NE(before.body.find(R"("lastHeartbeat":null,"online":false)"),
            std::string::npos)
      << before.body;
  ASSERT_TRUE(send("/heartbeat",
                   json::Map().set("id", m.ID).set("opencode", true),
                   m.Secret));
  std::this_thread::sleep_for(100ms);
  auto after = app("GET", "/api/computers");
  EXPECT_NE(after.body.find(R"("online":false,"opencode":true)"),
            std::string::npos)
      << after.body;
  EXPECT_EQ(after.body.find(R"("lastHeartbeat":null)"), std::string::npos);
}

TEST_F(CentralTest, StateAndCertificateAuthoritySurviveARestart) {
  start();
  ASSERT_TRUE(central_->tls().madeCa);
  std::string ca = nuvra::testing::readFile(central_->tls().caCert);
  enrollment m = pairMachine("Mac");
  ASSERT_TRUE(send(
      "/heartbeat",
      json::Map().set("id", m.ID).set("opencode", true).set("workspace", true),
      m.Secret));
  std::string jobId = queue(m.ID, R"({"work":"list"})");
  stop();

  start();
  EXPECT_FALSE(central_->tls().madeCa);
  EXPECT_EQ(nuvra::testing::readFile(central_->tls().caCert), ca);
  auto poll = send("/poll", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_TRUE(poll->Paired);
  auto job = send("/jobs", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(job) << job.error().text();
  ASSERT_TRUE(job->Job);
  EXPECT_EQ(job->Job->ID, jobId);
  auto list = app("GET", "/api/computers");
  EXPECT_NE(list.body.find(R"("online":true,"opencode":true,"workspace":true)"),
            std::string::npos)
      << list.body;
}

TEST_F(CentralTest, RevokedComputerLeavesTheListAndTakesNoJobs) {
  start();
  enrollment m = pairMachine("Mac");
  auto revoked = app("POST", "/api/computers/" + m.ID + "/revoke", "{}");
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_NE(member(revoked.body, "revokedAt"), "null");
  EXPECT_EQ(app("GET", "/api/computers").body, R"({"computers":[]})");
  EXPECT_EQ(
      app("POST", "/api/computers/" + m.ID + "/jobs", R"({"work":"list"})")
          .status,
      404);
  EXPECT_EQ(app("POST", "/api/computers/" + m.ID + "/revoke", "{}").status,
            404);
  auto beat = send("/heartbeat", json::Map().set("id", m.ID), m.Secret);
  ASSERT_FALSE(beat);
  EXPECT_TRUE(isRevoked(beat.error()));
}

TEST_F(CentralTest, AppApiServesOnlyItsOwnOriginAndLoopbackHosts) {
  start();
  std::string port = std::to_string(central_->appPort());
  std::string other = std::to_string(
      central_->appPort() == 65535 ? 1 : central_->appPort() + 1);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    int want;
    std::string token = "ours";  // "": none
  } cases[] = {
      {"plain GET", "GET", "/api/computers", {}, std::nullopt, 200},
      {"no token", "GET", "/api/computers", {}, std::nullopt, 401, ""},
      {"wrong token",
       "GET",
       "/api/computers",
       {},
       std::nullopt,
       401,
       std::string(43, 'A')},
      {"token cut short",
       "GET",
       "/api/computers",
       {},
       std::nullopt,
       401,
       "short"},
      {"no token, POST",
       "POST",
       "/api/pair",
       {},
       R"({"code":"0000-0000"})",
       401,
       ""},
      {"no token, page", "GET", "/", {}, std::nullopt, 200, ""},
      {"localhost",
       "GET",
       "/api/computers",
       {"Host: localhost:" + port},
       std::nullopt,
       200},
      {"IPv6 loopback",
       "GET",
       "/api/computers",
       {"Host: [::1]:" + port},
       std::nullopt,
       200},
      {"rebound name",
       "GET",
       "/api/computers",
       {"Host: evil.example:" + port},
       std::nullopt,
       403},
      {"rebound name, page",
       "GET",
       "/",
       {"Host: evil.example:" + port},
       std::nullopt,
       403},
      {"loopback, wrong port",
       "GET",
       "/api/computers",
       {"Host: 127.0.0.1:" + other},
       std::nullopt,
       403},
      {"no host", "GET", "/api/computers", {"Host:"}, std::nullopt, 403},
      {"same origin",
       "POST",
       "/api/pair",
       {"Origin: http://127.0.0.1:" + port},
       R"({"code":"0000-0000"})",
       404},
      {"other origin",
       "POST",
       "/api/pair",
       {"Origin: http://evil.example"},
       R"({"code":"0000-0000"})",
       403},
      {"other port",
       "POST",
       "/api/pair",
       {"Origin: http://127.0.0.1:" + other},
       R"({"code":"0000-0000"})",
       403},
      {"opaque origin",
       "POST",
       "/api/pair",
       {"Origin: null"},
       R"({"code":"0000-0000"})",
       403},
      {"cross-site fetch",
       "GET",
       "/api/computers",
       {"Sec-Fetch-Site: cross-site"},
       std::nullopt,
       403},
      {"same-site fetch",
       "GET",
       "/api/computers",
       {"Sec-Fetch-Site: same-site"},
       std::nullopt,
       403},
      {"same-origin fetch",
       "GET",
       "/api/computers",
       {"Sec-Fetch-Site: same-origin"},
       std::nullopt,
       200},
      {"form post",
       "POST",
       "/api/pair",
       {"Content-Type: text/plain"},
       R"({"code":"0000-0000"})",
       415},
      {"GET of a POST path", "GET", "/api/pair", {}, std::nullopt, 405},
      {"unknown API path", "GET", "/api/nothing", {}, std::nullopt, 404},
      {"page", "GET", "/", {}, std::nullopt, 200},
      {"script", "GET", "/app.js", {}, std::nullopt, 200},
      {"style", "GET", "/app.css", {}, std::nullopt, 200},
      {"unknown page", "GET", "/secret.txt", {}, std::nullopt, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
      return h.starts_with("Content-Type:");
    });
    if (c.body && !typed)
      headers.push_back(std::string("Content-Type: ") + kJson);
    if (c.token == "ours") {
      headers.push_back(tokenHeader());
    } else if (!c.token.empty()) {
      headers.push_back("Authorization: Bearer " + c.token);
    }
    auto res =
        request(c.method, central_->appOrigin() + c.path, c.body, headers);
    EXPECT_EQ(res.status, c.want) << res.body;
  }
  auto page = app("GET", "/");
  EXPECT_NE(page.body.find("<html lang=\"pt-BR\">"), std::string::npos);
  auto csp = page.header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
}

TEST_F(CentralTest, AppApiRefusesBadInput) {
  start();
  enrollment m = pairMachine("Mac");
  std::string jobs = "/api/computers/" + m.ID + "/jobs";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    int want;
  } cases[] = {
      {"code of another form", "POST", "/api/pair", R"({"code":"12345678"})",
       400},
      {"no code", "POST", "/api/pair", R"({"name":"x"})", 400},
      {"code not text", "POST", "/api/pair", R"({"code":12})", 400},
      {"name too long", "POST", "/api/pair",
       R"({"code":"0000-0000","name":")" + std::string(65, 'n') + R"("})", 400},
      {"body not an object", "POST", "/api/pair", "[]", 400},
      {"unknown computer", "POST",
       "/api/computers/" + std::string(32, 'c') + "/jobs", R"({"work":"list"})",
       404},
      {"no work", "POST", jobs, R"({"sid":"ses_1"})", 400},
      {"work not text", "POST", jobs, R"({"work":1})", 400},
      {"model not an object", "POST", jobs, R"({"work":"create","model":"m"})",
       400},
      {"text over what the connector reads", "POST", jobs,
       R"({"work":"prompt","text":")" + std::string(kReplyCap, 't') + R"("})",
       413},
      {"wait not a number", "POST", jobs + "?wait=soon", R"({"work":"list"})",
       400},
      {"withdraw of zero", "POST", jobs + "?withdraw=0", R"({"work":"list"})",
       400},
      {"withdraw over an hour", "POST", jobs + "?withdraw=3600001",
       R"({"work":"list"})", 400},
      {"withdraw not a number", "POST", jobs + "?withdraw=-5",
       R"({"work":"list"})", 400},
      {"unknown job", "GET", "/api/jobs/" + std::string(32, 'd'), std::nullopt,
       404},
      {"malformed job id", "GET", "/api/jobs/..", std::nullopt, 404},
      {"revoke unknown", "POST", "/api/computers/nobody/revoke", "{}", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = app(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.want) << res.body;
    EXPECT_NE(member(res.body, "error"), "") << res.body;
  }
  // A code is read as a person types it.
  auto r = send("/start",
                json::Map().set("name", "Outro").set("platform", "linux"), "");
  ASSERT_TRUE(r);
  std::string typed = r->Code;
  for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(
      app("POST", "/api/pair", R"({"code":"  )" + typed + R"( "})").status,
      200);
}

TEST_F(CentralTest, LogHasOneLinePerRequestAndNoSecret) {
  start();
  enrollment m = pairMachine("Mac", false);  // "/start", "/api/pair"
  ASSERT_TRUE(send("/poll", json::Map().set("id", m.ID), m.Secret));
  auto lines = waitForLog(3);
  ASSERT_EQ(lines.size(), 3u);
  std::regex form(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z POST (\S+) 200 \d+\.\dms$)");
  const char* paths[] = {"/mobile-api/accounts/connectors/start", "/api/pair",
                         "/mobile-api/accounts/connectors/poll"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch got;
    ASSERT_TRUE(std::regex_match(lines[i], got, form));
    EXPECT_EQ(got[1].str(), paths[i]);
    EXPECT_EQ(lines[i].find(m.Secret), std::string::npos);
  }
}

// A terminal that shows the log must take nothing in it for a command: the
// 8-bit CSI (U+009B) moves its cursor as ESC [ does.
TEST_F(CentralTest, LogEscapesEveryControlInThePath) {
  start();
  struct Case {
    const char* name;
    const char* path;    // as sent, percent-encoded
    const char* logged;  // as the log shows it
  } cases[] = {
      {"escape (C0)", "/%1B[2J", "/\\x1B[2J"},
      {"delete", "/a%7Fb", "/a\\x7Fb"},
      {"the 8-bit CSI in UTF-8 (C1)", "/%C2%9B2J", "/\\xC2\\x9B2J"},
      {"a C1 byte alone", "/%9B2J", "/\\x9B2J"},
      {"a right-to-left override", "/%E2%80%AEfdp", "/\\xE2\\x80\\xAEfdp"},
      {"a backslash, doubled", "/a%5Cx1B", "/a\\\\x1B"},
      {"accented letters, kept", "/a%C3%A7%C3%A3o", "/a\xC3\xA7\xC3\xA3o"},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app("GET", c.path).status, 404);
    auto lines = waitForLog(++i);
    ASSERT_EQ(lines.size(), i);
    EXPECT_NE(lines.back().find(std::string(" GET ") + c.logged + " 404 "),
              std::string::npos)
        << lines.back();
  }
}

TEST_F(CentralTest, ServesTheConnectorOnTheIpv6Loopback) {
  auto o = options();
  o.host = "::1";
  auto c = Central::start(o);
  if (!c) GTEST_SKIP() << "no IPv6 loopback here: " << c.error().text();
  central_ = std::move(*c);
  cloudOptions co;
  co.origin = central_->centralOrigin();
  co.caFile = central_->tls().caCert;
  EXPECT_EQ(co.origin.rfind("https://[::1]:", 0), 0u);
  cloud_ = std::make_unique<cloud>(co);
  // The certificate names ::1, so the connector's client accepts it.
  auto r = send("/start",
                json::Map().set("name", "Mac").set("platform", "linux"), "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(validCode(r->Code));
}

}  // namespace
}  // namespace nuvra::devcentral

namespace nuvra::devcentral {
namespace {

// The library caps a body by its Content-Length only; a chunked one would
// be read whole, however long, before any handler or check runs.
TEST_F(CentralTest, ChunkedBodiesAreRefusedOnBothPorts) {
  start();
  std::string connectors(kConnectorsPath);
  struct Case {
    const char* name;
    bool https;
    std::string path;
    std::vector<std::string> headers;
  } cases[] = {
      {"start, no credential",
       true,
       connectors + "/start",
       {"Content-Type: application/json"}},
      {"unknown connector path", true, "/elsewhere", {}},
      {"app API with its token",
       false,
       "/api/pair",
       {"Content-Type: application/json", tokenHeader()}},
      {"app API without a token", false, "/api/pair", {}},
      {"page", false, "/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = c.https ? central_->httpsPort() : central_->appPort();
    // Four times the larger cap: a server that read the body would take it
    // all.
    auto got = nuvra::testing::streamChunked(port, c.https, c.path, c.headers,
                                             4 * kConnectorBodyCap, 10s);
    EXPECT_EQ(got.status, 411);
    EXPECT_TRUE(got.stoppedReading) << got.sentAfter << " bytes taken";
  }
  // And the central goes on serving.
  EXPECT_EQ(app("GET", "/api/computers").status, 200);
}

TEST_F(CentralTest, AppTokenIsPrivateInTheDataFolderAndNewAtEachStart) {
  start();
  std::string first = central_->appToken();
  EXPECT_GE(first.size(), 32u);
  EXPECT_EQ(central_->pageUrl(), central_->appOrigin() + "/#t=" + first);
  // readPrivateFile refuses a link or a file open to group or others.
  auto kept = readPrivateFile(central_->tokenPath(), {});
  ASSERT_TRUE(kept) << kept.error().text();
  std::string fromFile(trimSpace(*kept));
  EXPECT_EQ(fromFile, first);
  auto res = request("GET", central_->appOrigin() + "/api/computers",
                     std::nullopt, {"Authorization: Bearer " + fromFile});
  EXPECT_EQ(res.status, 200) << res.body;

  stop();
  start();
  EXPECT_NE(central_->appToken(), first);
  res = request("GET", central_->appOrigin() + "/api/computers", std::nullopt,
                {"Authorization: Bearer " + first});
  EXPECT_EQ(res.status, 401) << res.body;
}

}  // namespace
}  // namespace nuvra::devcentral

namespace nuvra::devcentral {
namespace {

TEST_F(CentralTest, RatesAndCapsAnswer429) {
  auto o = options();
  o.startsPerMinute = 2;
  o.pairFailuresPerMinute = 2;
  o.maxQueuedJobs = 2;
  start(o);
  enrollment m = pairMachine("Mac");  // the first "/start"
  std::string jobs = "/api/computers/" + m.ID + "/jobs";
  const std::string start = R"({"name":"Mac","platform":"linux"})";
  const std::string wrongCode = R"({"code":"0000-0000"})";
  struct Case {
    const char* name;
    std::function<http::Response()> call;
    int want;
  } cases[] = {
      {"first queued job",
       [&] { return app("POST", jobs, R"({"work":"list"})"); }, 200},
      {"second queued job",
       [&] { return app("POST", jobs, R"({"work":"list"})"); }, 200},
      {"third queued job",
       [&] { return app("POST", jobs, R"({"work":"list"})"); }, 429},
      {"second start",
       [&] {
         return connector("POST", "/start", start,
                          {"Content-Type: application/json"});
       },
       200},
      {"third start",
       [&] {
         return connector("POST", "/start", start,
                          {"Content-Type: application/json"});
       },
       429},
      {"first wrong code", [&] { return app("POST", "/api/pair", wrongCode); },
       404},
      {"second wrong code", [&] { return app("POST", "/api/pair", wrongCode); },
       404},
      {"third wrong code", [&] { return app("POST", "/api/pair", wrongCode); },
       429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.call();
    EXPECT_EQ(res.status, c.want) << res.body;
    if (c.want == 429) {
      EXPECT_EQ(res.header("Retry-After"), "60");
      EXPECT_EQ(member(res.body, "error").front(), '"') << res.body;
    }
  }
  // Once the connector takes a job, there is room for another.
  auto taken = send("/jobs", json::Map().set("id", m.ID), m.Secret);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(app("POST", jobs, R"({"work":"list"})").status, 200);
}

TEST_F(CentralTest, OnlyTheNewestResultsAreKept) {
  auto o = options();
  o.keptResults = 2;
  start(o);
  enrollment m = pairMachine("Mac");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(queue(m.ID, R"({"work":"list"})"));
    ASSERT_TRUE(send("/jobs", json::Map().set("id", m.ID), m.Secret));
    auto posted = send(
        "/result",
        json::Map().set("id", m.ID).set("job", ids.back()).set("status", 200),
        m.Secret);
    ASSERT_TRUE(posted) << posted.error().text();
  }
  EXPECT_EQ(app("GET", "/api/jobs/" + ids[0]).status, 404);
  EXPECT_EQ(app("GET", "/api/jobs/" + ids[1]).status, 200);
  EXPECT_EQ(app("GET", "/api/jobs/" + ids[2]).status, 200);
}

TEST_F(CentralTest, JobForAnOfflineComputerIsRefusedAtOnce) {
  start();
  enrollment m = pairMachine("Mac", false);
  auto res = app("POST", "/api/computers/" + m.ID + "/jobs?wait=20000",
                 R"({"work":"list"})");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_NE(res.body.find("offline"), std::string::npos) << res.body;
}

TEST_F(CentralTest, OnlineComputersComeFirstThenTheMostRecentlySeen) {
  start();
  enrollment first = pairMachine("Primeiro", false);
  enrollment online = pairMachine("Online");
  enrollment last = pairMachine("Último", false);
  auto list = app("GET", "/api/computers");
  ASSERT_EQ(list.status, 200) << list.body;
  size_t a = list.body.find(online.ID);
  size_t b = list.body.find(last.ID);
  size_t c = list.body.find(first.ID);
  ASSERT_NE(c, std::string::npos) << list.body;
  EXPECT_LT(a, b) << list.body;
  EXPECT_LT(b, c) << list.body;
}

// Every worker of the app port held by an idle long poll would leave the
// page's other calls waiting for the polls to end.
TEST_F(CentralTest, IdleLongPollsLeaveWorkersForOtherCalls) {
  auto o = options();
  o.longPollLimit = 60s;  // longer than the client's bound
  start(o);
  enrollment m = pairMachine("Mac");
  std::string id = queue(m.ID, R"({"work":"list"})");
  size_t before = waitForLog(4).size();  // start, pair, heartbeat, queue
  std::string url = central_->appOrigin() + "/api/jobs/" + id + "?wait=60000";
  std::string bearer = "Bearer " + central_->appToken();
  // As many polls as the port has workers, and more.
  constexpr int kPolls = 20;
  std::vector<std::thread> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.emplace_back([url, bearer] {
      http::ClientOptions ho;
      ho.proxy = http::ProxyMode::none;
      ho.timeout = 70s;
      http::Client client(ho);
      http::Request req;
      req.method = "GET";
      req.url = url;
      req.headers.emplace_back("Authorization", bearer);
      (void)client.send(CancelToken().withTimeout(70s), req);
    });
  }
  // At most half the port's 16 workers wait in long polls: the other
  // polls are answered at once, with the job still queued.
  auto lines = waitForLog(before + kPolls - 8);
  EXPECT_GE(lines.size(), before + kPolls - 8);
  auto res = app("GET", "/api/computers");
  EXPECT_EQ(res.status, 200) << res.body;
  stop();  // ends the waiting polls
  for (auto& t : polls) t.join();
}

}  // namespace
}  // namespace nuvra::devcentral

namespace nuvra::devcentral {
namespace {

// Every answer carries a Date, as a web server's does; the clock offset
// plays a central whose clock is hours off.
TEST_F(CentralTest, AnswersCarryADateOffByTheClockOffset) {
  struct Case {
    const char* name;
    std::chrono::seconds offset;
  } cases[] = {{"on time", std::chrono::seconds(0)},
               {"three hours ahead", std::chrono::hours(3)},
               {"a day behind", -std::chrono::hours(24)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    CentralOptions o = options();
    o.clockOffset = c.offset;
    start(std::move(o));
    for (const char* path : {"/poll", "/no-such-endpoint"}) {
      http::Response res = connector("POST", path, "{}",
                                     {"Content-Type: application/json"});
      auto date = res.header("Date");
      ASSERT_TRUE(date) << path;
      time_t when = curl_getdate(date->c_str(), nullptr);
      ASSERT_NE(when, -1) << *date;
      auto want = std::chrono::system_clock::now() + c.offset;
      auto apart = std::chrono::system_clock::from_time_t(when) - want;
      EXPECT_LT(std::chrono::abs(apart), std::chrono::seconds(5)) << *date;
    }
  }
}

}  // namespace
}  // namespace nuvra::devcentral
