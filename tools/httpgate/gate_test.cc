// The gate bounds what a client can make the server hold (a head over the
// cap is refused before it is read whole), how long a head may take, and
// how many connections are held, and it ignores Range headers.
#include "gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/raw_client.h"

namespace nuvra::httpgate {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
using nuvra::testing::occurrences;
using Raw = nuvra::testing::RawClient;

const std::string kBody(3000, 'x');

// Whole answers in text: each ends with kBody.
size_t answers(const std::string& text) { return occurrences(text, kBody); }

class GateTest : public ::testing::Test {
 protected:
  void serve(GateOptions o = {}) {
    routes_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++handled_;
      res.set_content(kBody, "text/plain");
    });
    auto g = Gate::start(routes_, std::move(o));
    ASSERT_TRUE(g) << g.error();
    gate_ = std::move(*g);
  }

  // A plain GET answered within the bound, and how long it took.
  std::pair<bool, milliseconds> get() {
    httplib::Client c("127.0.0.1", gate_->port());
    c.set_connection_timeout(std::chrono::seconds(10));
    c.set_read_timeout(std::chrono::seconds(10));
    auto start = Steady::now();
    auto r = c.Get("/");
    auto took =
        std::chrono::duration_cast<milliseconds>(Steady::now() - start);
    return {r && r->status == 200 && r->body == kBody, took};
  }

  Routes routes_;
  std::atomic<int> handled_{0};
  std::unique_ptr<Gate> gate_;
};

TEST_F(GateTest, HeadOverTheCapIsRefusedBeforeItIsReadWhole) {
  GateOptions o;
  o.headCap = 16 << 10;
  serve(o);
  Raw raw(gate_->port());
  ASSERT_TRUE(raw.connected());
  // One header line of 1 MB: the gate stops reading at the cap and answers,
  // while the client is still sending.
  raw.send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " +
           std::string(1 << 20, 'a'));
  std::string answer = raw.readAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 80);
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_TRUE(get().first);
}

TEST_F(GateTest, SlowHeadsNeitherHoldWorkersNorOutliveTheirDeadline) {
  GateOptions o;
  o.workers = 2;
  o.headTimeout = milliseconds(800);
  serve(o);
  // More slow clients than workers, each one header line at a time.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(std::make_unique<Raw>(gate_->port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  auto [ok, took] = get();
  EXPECT_TRUE(ok);
  EXPECT_LT(took, milliseconds(700));
  // Past the deadline the gate has closed them, whatever they still send.
  for (auto& s : slow) {
    s->send("X-Slow: 1\r\n");
    EXPECT_EQ(s->readAll(), "");
  }
  EXPECT_EQ(handled_.load(), 1);
}

TEST_F(GateTest, IdleFloodMakesRoomForARequestAndStaysWithinTheLimit) {
  GateOptions o;
  o.maxConnections = 40;
  o.maxPerAddress = 30;
  o.headTimeout = std::chrono::seconds(30);
  serve(o);
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<Raw>(gate_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  auto [ok, took] = get();
  EXPECT_TRUE(ok);
  EXPECT_LT(took, milliseconds(2000));
  // All from one address: that address's limit holds.
  EXPECT_LE(gate_->held(), 30);
}

TEST_F(GateTest, RangesAreIgnored) {
  serve();
  // Each "0-" is the whole answer again: 2600 of them made a 7.8 KB
  // request that the library answered with 2600 copies.
  std::string many = "0-";
  for (int i = 1; i < 2600; ++i) many += ",0-";
  struct Case {
    const char* name;
    const char* header;
    std::string range;
  } cases[] = {
      {"one range", "Range", "bytes=0-9"},
      {"2600 ranges", "Range", "bytes=" + many},
      {"a range the library cannot parse", "Range", "bytes=9-0,x"},
      {"the name in lower case", "range", "bytes=0-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(gate_->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: x\r\n" +
                         std::string(c.header) + ": " +
                         c.range + "\r\nConnection: close\r\n\r\n"));
    std::string answer = raw.readAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 80);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + kBody)) << answer.size();
  }
}

TEST_F(GateTest, KeptConnectionServesRequestsSentTogether) {
  serve();
  Raw raw(gate_->port());
  ASSERT_TRUE(raw.connected());
  // Two requests in one write, then a third on the same connection.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(raw.send(req + req));
  std::string two;
  EXPECT_TRUE(raw.readUntil(two, kBody, 2));
  ASSERT_TRUE(
      raw.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(answers(two + raw.readAll()), 3u);
  EXPECT_EQ(handled_.load(), 3);
}

}  // namespace
}  // namespace nuvra::httpgate
