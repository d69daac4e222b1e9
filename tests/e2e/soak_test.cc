// A soak of the built connector: one run of the loop's ordinary traffic,
// minutes long, at a shortened time scale. Heartbeats and job polls come on
// the connector's own ticks; every third round the phone app leaves a job,
// of seven kinds in turn, and every answer is checked whole. Meanwhile the
// connector's resident memory, open descriptors, threads and child
// processes (OpenCode, which it starts itself, and the agent host bundled
// beside it) are read from /proc. After a warm-up they must stay where the
// warm-up left them: a leak that would show only after hours of use shows
// here within minutes.
//
// At the time scale 0.01 the 100 s run is 10 000 s (2.8 h) of the
// connector's time: 20 ms ticks, a heartbeat about every 0.25 s; the
// deadlines (a job, an exchange with the central, a call to OpenCode) stop
// at the flavour's floor of 300 ms, which a busy machine meets (at 90 ms a
// call to OpenCode ran out beside the suite). On a 2-core machine, beside
// the rest of the suite, that came to about 1 380 jobs (over 190 of each
// kind), 395 heartbeats and 4 200 job polls; the connector stayed near
// 15 MB, 14 descriptors, 4 threads and 2 children throughout. Under the
// sanitizers everything is several times slower, so the scale is 0.05
// there (83 minutes of the connector's time: 100 ms ticks, about 300 jobs,
// also with two more soaks and the rest of the suite beside it). The run
// takes about a tenth of one core.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/connector_home.h"
#include "support/fake_central.h"
#include "support/running_connector.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace nuvra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Any single wait: far beyond a round at any scale, so that only a
// connector that stopped answering runs into it.
constexpr auto kBound = 30s;

// Under AddressSanitizer freed memory is held in quarantine and under
// ThreadSanitizer every access has shadow: resident memory grows by design
// there, so only the sanitizer-free build measures it. Their slower
// processes also need longer deadlines, so a scale five times the other's.
// kDefaultSeconds is the run's length in real seconds, unless
// NUVRA_SOAK_SECONDS says otherwise.
constexpr bool kMemoryMeasured = !kAddressSanitizer && !kThreadSanitizer;
constexpr double kSoakScale = kMemoryMeasured ? 0.01 : 0.05;
constexpr long kDefaultSeconds = 100;

// The first fifth of the run is the warm-up: the allocator's arenas and
// the connections kept open reach their working size. (The conversation
// list grows by one each cycle up to the 100 that the connector reads: a
// few tens of KB, well within the memory allowance.)
constexpr int kWarmUpShare = 5;
// Samples taken after the warm-up, evenly spread; the last at the end.
constexpr int kSamples = 8;
// Job polls with nothing between two jobs.
constexpr int kIdleRounds = 2;
// Each sample is the least of each figure over this many rounds without a
// job: what the connector keeps, not what a round holds only while it runs
// (a connection being made, the agent host's exchange task, a short-lived
// child such as "opencode service status").
constexpr int kQuietRounds = 5;

// What the samples after the warm-up may exceed the warm-up's by. Each is
// the least over quiet rounds, so what a round holds for a moment is not in
// it; what leaks stays. With J jobs and H heartbeats after the warm-up
// (printed at the end; about 1 100 and 310 in the ordinary build), a leak
// of one descriptor per J/3 jobs (one per ~370) or per H/3 heartbeats
// (~100) breaks these, and of one thread per J/2 jobs (~550) or H/2
// heartbeats; a slower leak passes.
constexpr long kDescriptorAllowance = 2;
constexpr long kThreadAllowance = 1;
// Child processes: exactly as many as after the warm-up, OpenCode and the
// agent host.
constexpr long kChildren = 2;
// Resident memory, which stayed within about 200 KB of the warm-up's over
// the run. 2 MB over the J jobs after the warm-up: a leak of 2048/J KB per
// job (1.9 KB for the ordinary build's ~1 100) or of 6.5 KB per heartbeat
// exceeds it; a slower one passes.
constexpr long kMemoryAllowanceKb = 2048;

// What a process holds right now, from /proc; -1 where it could not be
// read.
struct Usage {
  long rssKb = -1;
  long descriptors = -1;
  long threads = -1;
  long children = -1;
};

// The number after "name:" in /proc/<pid>/status, -1 when absent.
long statusField(const std::string& status, std::string_view name) {
  const std::string key = "\n" + std::string(name) + ":";
  auto at = status.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

Usage usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = readFile(proc + "/status");
  Usage u;
  u.rssKb = statusField(status, "VmRSS");
  u.threads = statusField(status, "Threads");
  // A running process has at least its standard streams open: an empty
  // listing is one that could not be read.
  auto fds = folderEntries(proc + "/fd");
  if (!fds.empty()) u.descriptors = static_cast<long>(fds.size());
  // Ended but not yet reaped children count: they are leaks too.
  u.children = static_cast<long>(childrenOf(pid).size());
  return u;
}

Usage least(const Usage& a, const Usage& b) {
  return {std::min(a.rssKb, b.rssKb), std::min(a.descriptors, b.descriptors),
          std::min(a.threads, b.threads), std::min(a.children, b.children)};
}

// What follows the data in the "/result" body of job n with status 200.
std::string resultTail(int n) {
  return resultBody(n, 200, "").substr(std::string_view("{\"data\":").size());
}

struct Sample {
  int jobs;  // answered before the sample
  Clock::duration at;  // since the start of the run
  Usage usage;
};

class SoakTest : public ::testing::Test {
 protected:
  SoakTest() {
    // OpenCode's own settings name a port of this test's, so that the
    // server the connector starts never meets another test's.
    home_.pinOpenCodePort();
    home_.storeSetUp();
  }

  // Waits for the next call to `endpoint` after those seen so far, and
  // marks it and everything before it seen: its body, or nothing when it
  // did not come within the bound.
  std::optional<std::string> next(std::string_view endpoint) {
    std::optional<std::string> body;
    std::size_t scanned = seen_;
    central_.waitUntil(
        [&](const std::vector<FakeCentral::Call>& calls) {
          for (; scanned < calls.size(); ++scanned) {
            if (calls[scanned].endpoint == endpoint) {
              body = calls[scanned].body;
              seen_ = scanned + 1;
              return true;
            }
          }
          return false;
        },
        kBound);
    return body;
  }

  // Leaves job n for the connector, waits for its answer and then for
  // kIdleRounds polls that find nothing: the "/result" body, empty when it
  // did not come.
  std::string job(int n, std::string_view work, std::string_view extra = "") {
    central_.queueJob(jobJson(jobID(n), work, extra));
    std::optional<std::string> body = next("/result");
    if (!body) return "";
    ++jobs_;
    for (int i = 0; i < kIdleRounds; ++i) {
      if (!next("/jobs")) return "";
    }
    return *body;
  }

  // One job of each kind: a plan conversation created, a prompt sent to
  // it, its messages read, its answer interrupted, the conversations
  // listed, the free models listed, the agent host's tasks listed.
  void cycle() {
    ++cycles_;
    int n = jobs_ + 1;
    const std::string created = job(n, "create", "\"agent\":\"plan\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        created, m,
        std::regex("\\{\"data\":(\\{\"id\":\"(ses_[A-Za-z0-9]+)\",\"title\":"
                   "\"[^\"]*\",\"agent\":\"plan\",\"writable\":true\\})" +
                   std::regex_replace(resultTail(n),
                                      std::regex("[{}]"), "\\$&"))))
        << created;
    const std::string conversation = m[1];
    const std::string sid = m[2];
    const std::string text = "pedido " + std::to_string(cycles_);

    ++n;
    EXPECT_EQ(job(n, "prompt",
                  "\"sid\":\"" + sid + "\",\"text\":\"" + text + "\""),
              resultBody(n, 200, "{\"ok\":true}"));

    // The prompt, the stand-in's step and its reply, in order.
    ++n;
    const std::string messages = job(n, "messages", "\"sid\":\"" + sid + "\"");
    EXPECT_TRUE(messages.starts_with("{\"data\":[{\"id\":\"msg_")) << messages;
    EXPECT_TRUE(messages.ends_with("}]" + resultTail(n))) << messages;
    EXPECT_EQ(countOf(messages, "\"type\":"), 3) << messages;
    auto prompt = messages.find("\"type\":\"user\",\"text\":\"" + text +
                                "\",\"outcome\":\"\"}");
    auto reply = messages.find("\"type\":\"assistant\",\"text\":\"Stand-in "
                               "reply to: " + text +
                               "\",\"outcome\":\"completed\"");
    EXPECT_NE(prompt, std::string::npos) << messages;
    EXPECT_NE(reply, std::string::npos) << messages;
    EXPECT_LT(prompt, reply) << messages;

    ++n;
    EXPECT_EQ(job(n, "interrupt", "\"sid\":\"" + sid + "\""),
              resultBody(n, 200, "{\"ok\":true}"));

    // The newest first, at most the 100 that the connector asks for.
    ++n;
    const std::string list = job(n, "list");
    EXPECT_TRUE(list.starts_with("{\"data\":[" + conversation)) << list;
    EXPECT_TRUE(list.ends_with("}]" + resultTail(n))) << list;
    EXPECT_EQ(countOf(list, "\"id\":\"ses_"), std::min(cycles_, 100)) << list;

    // The same catalogue every time.
    ++n;
    const std::string models = job(n, "models");
    EXPECT_TRUE(models.ends_with(resultTail(n))) << models;
    std::string data = models.substr(0, models.size() - resultTail(n).size());
    if (models_.empty()) {
      EXPECT_NE(data.find("{\"id\":\"mimo-v2.6-flash-free\",\"providerID\":"
                          "\"opencode\",\"name\":\"MiMo V2.6 Flash Free\"}"),
                std::string::npos)
          << models;
      models_ = data;
    }
    EXPECT_EQ(data, models_);

    ++n;
    EXPECT_EQ(job(n, "agent-tasks"), resultBody(n, 200, "[]"));
  }

  // Cycles until the time comes; false when a job went wrong.
  bool cyclesUntil(Clock::time_point until) {
    while (Clock::now() < until) {
      cycle();
      if (HasFailure()) return false;
    }
    return true;
  }

  // The least of each figure over kQuietRounds rounds without a job.
  Sample quietSample(pid_t pid, Clock::time_point start) {
    Usage u = usageOf(pid);
    for (int i = 0; i < kQuietRounds && next("/jobs"); ++i) {
      u = least(u, usageOf(pid));
    }
    return {jobs_, Clock::now() - start, u};
  }

  ConnectorHome home_{kSoakScale};
  // Rounds come every 20 ms, faster than answers held back by Nagle's
  // algorithm would allow.
  FakeCentral central_{FakeCentral::Options{.noDelay = true}};
  std::size_t seen_ = 0;  // calls of central_ looked at so far
  int jobs_ = 0;          // answered
  int cycles_ = 0;
  std::string models_;    // the first "models" answer's data
};

TEST_F(SoakTest, ResourcesStayFlatThroughHoursOfTraffic) {
  long seconds = kDefaultSeconds;
  if (const char* s = std::getenv("NUVRA_SOAK_SECONDS")) {
    char* end = nullptr;
    seconds = std::strtol(s, &end, 10);
    ASSERT_TRUE(*s != '\0' && *end == '\0' && seconds > 0)
        << "NUVRA_SOAK_SECONDS=" << s;
  }
  const auto length = std::chrono::seconds(seconds);

  RunningConnector run(home_.launch({"-terminal"}, central_.origin(),
                                    central_.caFile()));
  ASSERT_TRUE(run.waitForOut(kOnline, kBound)) << run.err();

  const auto start = Clock::now();
  ASSERT_TRUE(cyclesUntil(start + length / kWarmUpShare));
  const Sample base = quietSample(run.pid(), start);
  const std::vector<ProcessEntry> children = childrenOf(run.pid());
  // The figures are read at all, and the children are the two expected.
  ASSERT_GT(base.usage.rssKb, 0);
  ASSERT_GT(base.usage.descriptors, 0);
  ASSERT_GT(base.usage.threads, 0);
  ASSERT_EQ(base.usage.children, kChildren);

  std::vector<Sample> samples;
  const auto measured = length - length / kWarmUpShare;
  for (int i = 1; i <= kSamples; ++i) {
    ASSERT_TRUE(cyclesUntil(start + length / kWarmUpShare +
                            measured * i / kSamples));
    samples.push_back(quietSample(run.pid(), start));
  }

  // Ctrl+C ends it in order, its children with it.
  run.signal(SIGINT);
  EXPECT_EQ(run.waitExit(kBound), 0);
  for (const ProcessEntry& c : children) {
    EXPECT_TRUE(waitGone(c.pid, kBound)) << c.name;
  }
  EXPECT_EQ(run.err(), "");
  EXPECT_EQ(countOf(run.out(), kOnline), 1);
  EXPECT_EQ(countOf(run.out(), kOffline), 0);

  // Every heartbeat reported OpenCode and the agent host, every job was
  // answered once.
  const auto calls = central_.calls();
  int heartbeats = 0, polls = 0, results = 0, laterHeartbeats = 0;
  for (const auto& c : calls) {
    if (c.endpoint == "/heartbeat") {
      ++heartbeats;
      if (c.at - start >= base.at) ++laterHeartbeats;
      EXPECT_EQ(c.body, heartbeatBody(true, /*agent=*/true));
    } else if (c.endpoint == "/jobs") {
      ++polls;
    } else if (c.endpoint == "/result") {
      ++results;
    } else {
      ADD_FAILURE() << "call to " << c.endpoint;
    }
  }
  EXPECT_EQ(results, jobs_);

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  std::printf("soak: %lld s at scale %g (%.1f h of the connector's time): "
              "%d jobs (%d of each of 7 kinds), %d heartbeats, %d job polls; "
              "after the warm-up %d jobs, %d heartbeats\n",
              static_cast<long long>(elapsed.count()), kSoakScale,
              static_cast<double>(elapsed.count()) / kSoakScale / 3600,
              jobs_, cycles_, heartbeats, polls, jobs_ - base.jobs,
              laterHeartbeats);
  auto show = [](const char* name, const Sample& s) {
    std::printf("%-9s %6d jobs %5llds: %6ld kB resident, %3ld descriptors, "
                "%2ld threads, %ld children\n",
                name, s.jobs,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(s.at)
                        .count()),
                s.usage.rssKb, s.usage.descriptors, s.usage.threads,
                s.usage.children);
  };
  show("warm-up", base);
  for (const Sample& s : samples) show("later", s);

  for (const Sample& s : samples) {
    SCOPED_TRACE("after " + std::to_string(s.jobs) + " jobs");
    EXPECT_LE(s.usage.descriptors,
              base.usage.descriptors + kDescriptorAllowance);
    EXPECT_LE(s.usage.threads, base.usage.threads + kThreadAllowance);
    EXPECT_EQ(s.usage.children, base.usage.children);
    if (kMemoryMeasured) {
      EXPECT_LE(s.usage.rssKb, base.usage.rssKb + kMemoryAllowanceKb);
    }
  }
}

}  // namespace
}  // namespace nuvra::testing
