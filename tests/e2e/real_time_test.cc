// The product's own timings, at their real length. The other end-to-end
// tests run the test flavour with its durations shortened (time_scale.h);
// this one runs it at scale 1, so that the figures themselves stay checked:
// the 2 s tick, the heartbeat 24 s after the previous round (about every
// 26 s, on a tick), the 9 s a job may take, and the 12 s limit of one
// exchange with the central. Two connectors run side by side to keep it
// within half a minute: one against a fake central, with an agent host that
// never answers, and one against a central that never says a word.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/connector_home.h"
#include "support/fake_central.h"
#include "support/opencode_standin.h"
#include "support/running_connector.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"

namespace nuvra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 20s;
// How far the arrival of a request may stray from the product's figure on a
// busy machine.
constexpr auto kStray = 500ms;

// An agent host that takes a job and never answers it; it ends when its
// input does.
constexpr std::string_view kDeafAgent =
    "import sys\n"
    "sys.stdin.readline()\n"
    "sys.stdin.read()\n";

TEST(RealTimeTest, TicksHeartbeatsAndDeadlinesTakeTheProductsTime) {
  // The connector that never hears from its central: its first round gives
  // up after 12 s, and the next follows at once on a connection of its own.
  ConnectorHome silentHome(/*timeScale=*/1);
  silentHome.storeSetUp();
  StandInServer silentOpenCode(noPassword());
  ASSERT_TRUE(silentOpenCode.started());
  SilentServer silent;
  // No handshake ever happens: the system's store is as good as any.
  RunningConnector quiet(silentHome.launch({"-terminal"}, silent.origin(), "",
                                           silentOpenCode.origin()));

  ConnectorHome home(/*timeScale=*/1);
  home.storeSetUp();
  StandInServer openCode(noPassword());
  ASSERT_TRUE(openCode.started());
  FakeCentral central;
  std::string script = home.root() + "/agent.py";
  writeFile(script, kDeafAgent, 0700);
  // Handed out at the first job poll, the first tick after the heartbeat.
  central.queueJob(jobJson(jobID(1), "agent-eco"));
  RunningConnector run(home.launch({"-terminal", "-servico-agente", script},
                                   central.origin(), central.caFile(),
                                   openCode.origin()));

  // The second heartbeat, about 26 s after the first: all else has
  // happened by then.
  ASSERT_TRUE(central.waitForCalls("/heartbeat", 2, 40s)) << run.err();
  auto calls = central.calls();
  std::vector<Clock::time_point> beats, polls;
  Clock::time_point result{};
  for (const auto& c : calls) {
    if (c.endpoint == "/heartbeat") beats.push_back(c.at);
    if (c.endpoint == "/jobs") polls.push_back(c.at);
    if (c.endpoint == "/result") result = c.at;
  }
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_GE(beats[1] - beats[0], 24s);
  EXPECT_LE(beats[1] - beats[0], 26s + kStray);

  // The job: answered unavailable once its 9 s have passed.
  ASSERT_GE(polls.size(), 7u);
  ASSERT_NE(result, Clock::time_point{});
  EXPECT_EQ(central.callsTo("/result").at(0).body,
            resultBody(1, 502,
                       "{\"error\":\"Serviço de agente indisponível. Confira o "
                       "OpenCode, Python e os modelos gratuitos no host.\"}"));
  EXPECT_GE(result - polls[0], 9s);
  EXPECT_LE(result - polls[0], 9s + 2 * kStray);

  // The ticks after the job: the poll that follows the long round at once,
  // then one every 2 s, on the phase of the first.
  std::vector<Clock::time_point> steady(polls.begin() + 2, polls.end());
  ASSERT_GE(steady.size(), 5u);
  auto span = steady.back() - steady.front();
  auto periods = static_cast<long>(steady.size() - 1);
  EXPECT_GE(span, periods * 2s - kStray);
  EXPECT_LE(span, periods * 2s + kStray);
  for (std::size_t i = 1; i < steady.size(); ++i) {
    EXPECT_GE(steady[i] - steady[i - 1], 2s - kStray) << "poll " << i;
  }

  // The silent central, meanwhile.
  ASSERT_TRUE(silent.waitForConnections(2, kBound));
  auto accepted = silent.accepted();
  EXPECT_GE(accepted[1] - accepted[0], 12s - kStray);
  EXPECT_LE(accepted[1] - accepted[0], 12s + 2 * kStray);

  for (RunningConnector* r : {&run, &quiet}) {
    r->signal(SIGINT);
    EXPECT_EQ(r->waitExit(kBound), 0);
    EXPECT_EQ(r->err(), "");
  }
}

}  // namespace
}  // namespace nuvra::testing
