#include "core/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_https.h"
#include "support/held_body_server.h"

namespace nuvra::http {
namespace {

using nuvra::testing::ConnectProxy;
using nuvra::testing::FakeServer;
using nuvra::testing::HeldBodyServer;
using nuvra::testing::NoProxyEnv;
using nuvra::testing::ScopedEnv;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(5);

class HttpTest : public ::testing::Test {
 protected:
  // A client that honours proxy variables must reach the loopback fakes
  // directly unless a test says otherwise.
  NoProxyEnv noProxy_;

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
  static ClientOptions loopback() {
    ClientOptions o;
    o.proxy = ProxyMode::none;
    return o;
  }
};

TEST_F(HttpTest, SequentialRequestsReuseOneTlsConnection) {
  FakeServer fake;
  ClientOptions o;
  o.caFile = fake.caFile();
  Client client(o);
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(CancelToken(), get(fake.url("/poll")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{}");
  }
  EXPECT_EQ(fake.requestCount(), 3u);
  EXPECT_EQ(fake.connectionCount(), 1u);
}

TEST_F(HttpTest, ClientsGivenOnePoolShareConnections) {
  FakeServer fake(FakeServer::Mode::http);
  ConnectionPool pool;
  ClientOptions o = loopback();
  o.pool = pool;
  Client probe(o);
  o.timeout = milliseconds(9000);
  Client api(o);
  for (const Client* c : {&probe, &api, &probe, &api}) {
    auto r = c->send(CancelToken(), get(fake.url("/global/health")));
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(fake.connectionCount(), 1u);

  // A client with a pool of its own opens its own connection.
  Client other(loopback());
  ASSERT_TRUE(other.send(CancelToken(), get(fake.url("/x"))));
  EXPECT_EQ(fake.connectionCount(), 2u);
}

TEST_F(HttpTest, ConcurrentRequestsFromSeveralThreadsAllSucceed) {
  FakeServer fake(FakeServer::Mode::http);
  Client client(loopback());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = client.send(CancelToken(), get(fake.url("/x")));
        if (r && r->status == 200) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

TEST_F(HttpTest, RedirectIsTheAnswerAndIsNotFollowed) {
  FakeServer target(FakeServer::Mode::http);
  FakeServer fake(FakeServer::Mode::http);
  std::string location = target.url("/elsewhere");
  fake.setHandler([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  });
  auto r = Client(loopback()).send(CancelToken(), get(fake.url("/start")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), location);
  EXPECT_EQ(target.requestCount(), 0u);
}

TEST_F(HttpTest, BodyIsReadOnlyUpToTheCap) {
  constexpr std::size_t kCap = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    bool truncated;
  } cases[] = {
      {"empty", 0, false},
      {"under the cap", kCap - 1, false},
      {"exactly the cap", kCap, false},
      {"one byte over", kCap + 1, true},
      {"far over", 200 * kCap, true},
  };
  FakeServer fake(FakeServer::Mode::http);
  ClientOptions o = loopback();
  o.bodyCap = kCap;
  Client client(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (std::size_t i = 0; i < c.size; ++i) body += char('a' + i % 26);
    fake.reply(200, body, "text/plain");
    auto r = client.send(CancelToken(), get(fake.url("/big")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_EQ(r->body, body.substr(0, kCap));
  }
}

TEST_F(HttpTest, BodyOnlyIf200LeavesOtherAnswersUnread) {
  struct Case {
    const char* name;
    int status;
    bool read;
  } cases[] = {
      {"ok", 200, true},
      {"created", 201, false},
      {"not found", 404, false},
      {"server error", 500, false},
  };
  FakeServer fake(FakeServer::Mode::http);
  Client client(loopback());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply(c.status, "{\"error\":\"detalhe\"}");
    Request req = get(fake.url("/x"));
    req.bodyOnlyIf200 = true;
    auto r = client.send(CancelToken(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->bodySkipped, !c.read);
    EXPECT_EQ(r->body, c.read ? "{\"error\":\"detalhe\"}" : "");

    // Without the option every body is read.
    req.bodyOnlyIf200 = false;
    r = client.send(CancelToken(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "{\"error\":\"detalhe\"}");
  }
}

TEST_F(HttpTest, AnswerWhoseBodyIsNotReadEndsWithItsHeaders) {
  // The server sends the headers of a 1000-byte body, then holds the body
  // back or trickles it. Only an answer whose body is to be read waits.
  struct Case {
    const char* name;
    int status;
    bool only200;
    std::size_t cap;
    milliseconds trickle;
    bool waits;
  } cases[] = {
      {"401 unread, body held", 401, true, 1 << 20, milliseconds(0), false},
      {"500 unread, body trickled", 500, true, 1 << 20, milliseconds(20),
       false},
      {"200 with a cap of 0, body held", 200, false, 0, milliseconds(0), false},
      {"404 with a cap of 0, body trickled", 404, false, 0, milliseconds(20),
       false},
      {"200 to be read, body held", 200, true, 1 << 20, milliseconds(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBodyServer server("HTTP/1.1 " + std::to_string(c.status) +
                              " X\r\nContent-Type: application/json\r\n"
                              "Content-Length: 1000\r\n",
                          c.trickle);
    ClientOptions o = loopback();
    o.bodyCap = c.cap;
    // A body that is waited for runs into this limit.
    o.timeout = c.waits ? milliseconds(500) : milliseconds(10000);
    Request req = get(server.origin() + "/api/info");
    req.bodyOnlyIf200 = c.only200;
    auto start = Clock::now();
    auto r = Client(o).send(CancelToken(), req);
    auto took = Clock::now() - start;
    EXPECT_EQ(server.requestCount(), 1u);
    if (c.waits) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->bodySkipped);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("content-length"), "1000");
    EXPECT_LT(took, milliseconds(5000));
  }
}

TEST_F(HttpTest, AnswerWithoutBodyKeepsItsConnection) {
  // Nothing is left to skip after a 204 or an empty body, so the connection
  // stays open for the next request even when the body would not be read.
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {{"204", 204, ""}, {"401 with an empty body", 401, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(FakeServer::Mode::http);
    fake.reply(c.status, c.body, "text/plain");
    ClientOptions o = loopback();
    o.bodyCap = 0;
    Client client(o);
    for (int i = 0; i < 2; ++i) {
      Request req = get(fake.url("/x"));
      req.bodyOnlyIf200 = true;
      auto r = client.send(CancelToken(), req);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, c.status);
    }
    EXPECT_EQ(fake.connectionCount(), 1u);
  }
}

TEST_F(HttpTest, CancellingTheTokenAbortsAStalledRequestAtOnce) {
  FakeServer fake;
  fake.stall();
  ClientOptions o;
  o.caFile = fake.caFile();
  Client client(o);
  CancelToken token;
  Clock::time_point cancelledAt{};
  std::thread canceller([&] {
    fake.waitForRequests(1, kWait);
    // Lets the client settle into waiting for the answer, so the cancel
    // has to interrupt that wait rather than be seen between two steps.
    std::this_thread::sleep_for(milliseconds(300));
    cancelledAt = Clock::now();
    token.cancel();
  });
  auto r = client.send(token, get(fake.url("/jobs")));
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCancelled)) << r.error().text();
  EXPECT_LT(returnedAt - cancelledAt, milliseconds(500));
}

TEST_F(HttpTest, AlreadyCancelledTokenSendsNothing) {
  FakeServer fake(FakeServer::Mode::http);
  CancelToken token;
  token.cancel();
  auto r = Client(loopback()).send(token, get(fake.url("/x")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCancelled));
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(HttpTest, TokenDeadlineBoundsTheRequest) {
  FakeServer fake(FakeServer::Mode::http);
  fake.stall();
  CancelToken root;
  auto start = Clock::now();
  auto r = Client(loopback()).send(root.withTimeout(milliseconds(400)),
                                   get(fake.url("/x")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadline)) << r.error().text();
  EXPECT_FALSE(r.error().is(errTimeout));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(HttpTest, ClientTimeoutIsATransportError) {
  FakeServer fake(FakeServer::Mode::http);
  fake.stall();
  ClientOptions o = loopback();
  o.timeout = milliseconds(200);
  auto start = Clock::now();
  auto r = Client(o).send(CancelToken(), get(fake.url("/x")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();
  EXPECT_FALSE(r.error().is(errCancelled));
  EXPECT_FALSE(r.error().is(errDeadline));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(HttpTest, RefusedConnectionIsATransportError) {
  int port;
  {
    FakeServer gone(FakeServer::Mode::http);
    port = gone.port();
  }
  auto r = Client(loopback()).send(
      CancelToken(), get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTransport)) << r.error().text();
}

// What a person reads when the network fails: a Portuguese phrase with the
// address and what went wrong, never libcurl's English sentence.
TEST_F(HttpTest, TransportFailuresReadAsPortuguesePhrasesWithTheAddress) {
  FakeServer stalled(FakeServer::Mode::http);
  stalled.stall();
  FakeServer https;
  int closed;
  {
    FakeServer gone(FakeServer::Mode::http);
    closed = gone.port();
  }
  ConnectProxy proxy;
  std::string closedAddr = "127.0.0.1:" + std::to_string(closed);
  std::string stalledAddr = "127.0.0.1:" + std::to_string(stalled.port());
  std::string httpsAddr = "127.0.0.1:" + std::to_string(https.port());

  struct Case {
    const char* name;
    std::string url;
    ProxyMode proxy;
    milliseconds timeout;
    std::string text;
  } cases[] = {
      {"refused", "http://" + closedAddr + "/", ProxyMode::none,
       milliseconds(0), "conexão recusada por " + closedAddr},
      {"timed out", stalled.url("/x"), ProxyMode::none, milliseconds(200),
       "tempo esgotado ao falar com " + stalledAddr},
      {"certificate not trusted", https.url("/x"), ProxyMode::none,
       milliseconds(0), "certificado não confiável em " + httpsAddr},
      {"proxy refused", "https://" + closedAddr + "/",
       ProxyMode::fromEnvironment, milliseconds(0),
       "o proxy recusou a conexão com " + closedAddr + " (HTTP 502)"},
  };
  ScopedEnv viaProxy("https_proxy", proxy.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.proxy = c.proxy;
    o.timeout = c.timeout;
    auto r = Client(o).send(CancelToken(), get(c.url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(HttpTest, EachMappedLibcurlCodeKeepsItsFactsAndIdentity) {
  struct Case {
    CURLcode code;
    int proxyStatus;
    int osErrno;
    const ErrorId* id;
    std::string text;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, 0, &errTimeout, "tempo esgotado ao falar com h:1"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, &errTransport, "nome não encontrado: h:1"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, &errTransport, "nome do proxy não encontrado, a caminho de h:1"},
      {CURLE_COULDNT_CONNECT, 0, ECONNREFUSED, &errTransport, "conexão recusada por h:1"},
      {CURLE_COULDNT_CONNECT, 0, ETIMEDOUT, &errTimeout, "tempo esgotado ao conectar a h:1"},
      {CURLE_COULDNT_CONNECT, 0, EHOSTUNREACH, &errTransport, "sem rota até h:1"},
      {CURLE_COULDNT_CONNECT, 0, ENETUNREACH, &errTransport, "sem rota até h:1"},
      {CURLE_COULDNT_CONNECT, 0, 0, &errTransport, "não foi possível conectar a h:1"},
      {CURLE_PROXY, 0, 0, &errTransport, "o proxy recusou a conexão com h:1"},
      {CURLE_RECV_ERROR, 403, 0, &errTransport, "o proxy recusou a conexão com h:1 (HTTP 403)"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 0, &errTransport, "certificado não confiável em h:1"},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, &errTransport, "falha no aperto de mão TLS com h:1"},
      {CURLE_SSL_CIPHER, 0, 0, &errTransport, "falha no aperto de mão TLS com h:1"},
      {CURLE_SSL_CACERT_BADFILE, 0, 0, &errTransport,
       "certificados de confiança ilegíveis para falar com h:1"},
      {CURLE_SSL_CERTPROBLEM, 0, 0, &errTransport,
       "certificados de confiança ilegíveis para falar com h:1"},
      {CURLE_SSL_ENGINE_INITFAILED, 0, 0, &errTransport,
       "certificados de confiança ilegíveis para falar com h:1"},
      {CURLE_URL_MALFORMAT, 0, 0, &errTransport, "endereço inválido: h:1"},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, &errTransport, "endereço inválido: h:1"},
      {CURLE_SEND_ERROR, 0, 0, &errTransport, "conexão com h:1 caiu ao enviar"},
      {CURLE_RECV_ERROR, 0, 0, &errTransport, "conexão com h:1 caiu ao receber"},
      {CURLE_RECV_ERROR, 200, 0, &errTransport, "conexão com h:1 caiu ao receber"},
      {CURLE_GOT_NOTHING, 0, 0, &errTransport, "h:1 fechou a conexão sem responder"},
      {CURLE_PARTIAL_FILE, 0, 0, &errTransport, "resposta de h:1 chegou incompleta"},
      {CURLE_WEIRD_SERVER_REPLY, 0, 0, &errTransport, "resposta HTTP malformada de h:1"},
      {CURLE_OUT_OF_MEMORY, 0, 0, &errTransport, "memória insuficiente para falar com h:1"},
      {CURLE_HTTP2_STREAM, 0, 0, &errTransport, "falha de rede ao falar com h:1 (código " + std::to_string(CURLE_HTTP2_STREAM) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = transferError(static_cast<int>(c.code), "h:1", c.proxyStatus, c.osErrno);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.is(*c.id));
  }
}

TEST_F(HttpTest, HttpsNeedsTheTrustedAuthority) {
  FakeServer fake;
  ClientOptions trusting;
  trusting.caFile = fake.caFile();
  auto ok = Client(trusting).send(CancelToken(), get(fake.url("/x")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);

  // The system store does not know the throwaway authority.
  auto bad = Client().send(CancelToken(), get(fake.url("/x")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(errTransport)) << bad.error().text();

  // Nor does another authority's bundle.
  FakeServer stranger;
  ClientOptions wrong;
  wrong.caFile = stranger.caFile();
  auto bad2 = Client(wrong).send(CancelToken(), get(fake.url("/x")));
  ASSERT_FALSE(bad2);
  EXPECT_TRUE(bad2.error().is(errTransport)) << bad2.error().text();
  EXPECT_EQ(fake.requestCount(), 1u);
}

TEST_F(HttpTest, EnvironmentClientTunnelsThroughHttpsProxy) {
  FakeServer fake;
  ConnectProxy proxy;
  struct Case {
    const char* name;
    const char* var;
  } cases[] = {{"lower case", "https_proxy"}, {"upper case", "HTTPS_PROXY"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.var, proxy.url());
    ClientOptions o;
    o.caFile = fake.caFile();
    auto r = Client(o).send(CancelToken(), get(fake.url("/heartbeat")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
  }
  std::string target = "127.0.0.1:" + std::to_string(fake.port());
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target, target}));
  EXPECT_EQ(fake.requestCount(), 2u);
}

TEST_F(HttpTest, LoopbackClientIgnoresProxyVariables) {
  FakeServer plain(FakeServer::Mode::http);
  FakeServer tls;
  ConnectProxy proxy;
  ScopedEnv a("http_proxy", proxy.url());
  ScopedEnv b("https_proxy", proxy.url());
  ScopedEnv c("HTTPS_PROXY", proxy.url());
  ScopedEnv d("all_proxy", proxy.url());
  ClientOptions o = loopback();
  o.caFile = tls.caFile();
  Client client(o);
  for (const FakeServer* f : {&plain, &tls}) {
    auto r = client.send(CancelToken(), get(f->url("/global/health")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(f->requestCount(), 1u);
  }
  EXPECT_TRUE(proxy.targets().empty());
}

TEST_F(HttpTest, SendsMethodHeadersAuthAndBodyAsGiven) {
  FakeServer fake(FakeServer::Mode::http);
  Client client(loopback());
  Request req;
  req.method = "POST";
  req.url = fake.url("/session?x=1");
  req.headers = {{"Content-Type", "application/json"},
                 {"x-opencode-directory", "/home/u/Nuvra/Projetos/app"}};
  req.userAgent = "Nuvra-Connector/0.1";
  req.basicAuth = BasicAuth{"opencode", "s3cret"};
  // Large enough that libcurl would otherwise ask for "100-continue".
  req.body = "{\"text\":\"" + std::string(5000, 'x') + "\"}";
  auto r = client.send(CancelToken(), req);
  ASSERT_TRUE(r) << r.error().text();
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/session");
  EXPECT_EQ(seen[0].body, *req.body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("x-opencode-directory"),
            "/home/u/Nuvra/Projetos/app");
  EXPECT_EQ(seen[0].header("User-Agent"), "Nuvra-Connector/0.1");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic b3BlbmNvZGU6czNjcmV0");
  EXPECT_FALSE(seen[0].hasHeader("Expect"));
  EXPECT_FALSE(seen[0].hasHeader("Cookie"));
}

TEST_F(HttpTest, NoContentTypeUnlessTheCallerGivesOne) {
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> body;
  } cases[] = {
      {"get without body", "GET", std::nullopt},
      {"post without body", "POST", std::nullopt},
      {"post with body", "POST", "{\"a\":1}"},
      {"delete without body", "DELETE", std::nullopt},
      {"patch with body", "PATCH", "{}"},
  };
  FakeServer fake(FakeServer::Mode::http);
  Client client(loopback());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(fake.url("/x"));
    req.method = c.method;
    req.body = c.body;
    auto r = client.send(CancelToken(), req);
    ASSERT_TRUE(r) << r.error().text();
    auto last = fake.requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body.value_or(""));
    EXPECT_FALSE(last.hasHeader("Content-Type"));
    EXPECT_FALSE(last.hasHeader("User-Agent"));
    EXPECT_FALSE(last.hasHeader("Authorization"));
  }
}

TEST_F(HttpTest, CheckBeforeSendingSeesTheConnectionAndCanKeepTheRequestBack) {
  FakeServer fake(FakeServer::Mode::http);
  Client client(loopback());
  constexpr ErrorId kRefused{"refused"};
  std::vector<ConnectedPeer> seen;
  bool refuse = false;
  Request req = get(fake.url("/api/info"));
  req.basicAuth = BasicAuth{"opencode", "s3cret"};
  req.beforeSend = [&](const ConnectedPeer& peer) -> Status {
    seen.push_back(peer);
    if (refuse) return fail(Error(kRefused));
    return {};
  };
  // Accepted, then refused on the same kept connection, then accepted.
  ASSERT_TRUE(client.send(CancelToken(), req));
  refuse = true;
  auto r = client.send(CancelToken(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kRefused)) << r.error().text();
  refuse = false;
  ASSERT_TRUE(client.send(CancelToken(), req));

  ASSERT_EQ(seen.size(), 3u);
  for (const auto& peer : seen) {
    EXPECT_EQ(peer.address, "127.0.0.1");
    EXPECT_EQ(peer.port, fake.port());
    EXPECT_EQ(peer.localAddress, "127.0.0.1");
    EXPECT_GT(peer.localPort, 0);
  }
  // The refused request never reached the server.
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace nuvra::http
