// The connection loop against a fake central over HTTPS, with the
// product's periods shortened to milliseconds.
#include "app/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/connection_status.h"
#include "central/state_file.h"
#include "core/files.h"
#include "support/env_lookup.h"
#include "support/fake_central.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using testing::FakeCentral;
using testing::kMachineID;
using testing::kMachineSecret;
using testing::ScopedTempDir;
using testing::writeFile;
using Call = FakeCentral::Call;

constexpr auto kBound = 15s;
const std::string kJobID = "fedcba9876543210fedcba9876543210";

// Runs the loop on a task of its own; the test ends it by cancelling ctx.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : central_(central().options(3000ms)) {
    statePath_ = tmp_.file("Nuvra/connector.json");
    opts_.tick = 20ms;
    opts_.heartbeatGap = 150ms;
    opts_.proofRetry = 100ms;
    opts_.jobDeadline = 2000ms;
    opts_.pairing.pollPeriod = 20ms;

    // OpenCode cannot be found and nothing answers at its endpoint, so
    // each heartbeat reports it absent at once.
    openCodeOptions oc;
    oc.env = testing::envFrom({{"HOME", tmp_.file("home")}, {"PATH", ""}});
    oc.systemCandidates = {};
    work_.root = tmp_.path().string();
    work_.endpoint = "http://127.0.0.1:1";
    work_.clients = std::make_shared<const openCodeClients>(oc);
  }
  ~LoopTest() override {
    ctx_.cancel();
    if (done_.valid()) done_.wait();
  }

  FakeCentral& central() { return fake_; }

  void storeCredentials() {
    ASSERT_TRUE(save(statePath_, {std::string(kMachineID),
                                  std::string(kMachineSecret)}));
  }

  void start(bool background = false, desktop gui = {}) {
    opts_.out = &out_;
    opts_.pairing.out = &out_;
    done_ = std::async(std::launch::async, [this, background, gui] {
      return run(ctx_, central_, "Meu PC", statePath_, work_, gui, startup_,
                 keepRunning_, background, opts_);
    });
  }

  // The loop's outcome, once it ended by itself.
  Status result() {
    if (done_.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end";
      ctx_.cancel();
    }
    return done_.get();
  }

  Status cancelAndWait() {
    ctx_.cancel();
    return result();
  }

  std::string output() {
    // The loop writes from its own task; read only once it has ended.
    return out_.str();
  }

  bool stateFileExists() {
    return linkStatus(statePath_).has_value();
  }

  ScopedTempDir tmp_;
  FakeCentral fake_;
  cloud central_;
  std::string statePath_;
  loopOptions opts_;
  project work_;
  CancelToken ctx_;
  std::ostringstream out_;
  std::function<void()> startup_;
  std::function<bool()> keepRunning_ = [] { return true; };
  std::future<Status> done_;
};

int count(const std::vector<Call>& calls, std::string_view endpoint) {
  int n = 0;
  for (const auto& c : calls) n += c.endpoint == endpoint ? 1 : 0;
  return n;
}

TEST_F(LoopTest, FirstHeartbeatGoesOutAtOnceAndTheOnlineLineFollows) {
  storeCredentials();
  start();
  ASSERT_TRUE(fake_.waitForCalls("/jobs", 2, kBound));
  auto st = cancelAndWait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCancelled));

  auto calls = fake_.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].endpoint, "/heartbeat");
  EXPECT_EQ(calls[0].body,
            "{\"build\":false,\"id\":\"" + std::string(kMachineID) +
                "\",\"opencode\":false,\"persistentAgent\":false,"
                "\"workspace\":false}");
  EXPECT_EQ(calls[0].authorization, "Bearer " + std::string(kMachineSecret));
  EXPECT_EQ(calls[1].endpoint, "/jobs");
  EXPECT_EQ(calls[1].body, "{\"id\":\"" + std::string(kMachineID) + "\"}");
  EXPECT_EQ(output(), std::string(kStartedLine) + "\n" +
                          std::string(kOnlineLine) + "\n");
}

TEST_F(LoopTest, HeartbeatsAreDueAGapAfterTheLastRoundWithJobPollsBetween) {
  storeCredentials();
  start();
  ASSERT_TRUE(fake_.waitForCalls("/heartbeat", 3, kBound));
  cancelAndWait();
  auto calls = fake_.calls();
  std::vector<std::size_t> beats;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].endpoint == "/heartbeat") beats.push_back(i);
  }
  ASSERT_GE(beats.size(), 3u);
  for (std::size_t k = 1; k < beats.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(calls[beats[k]].at - calls[beats[k - 1]].at, opts_.heartbeatGap);
    // Every tick that is not a heartbeat tick polls for a job.
    EXPECT_GE(beats[k] - beats[k - 1], 2u);
  }
  // At most one request per tick: never two heartbeats in a row.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].endpoint == "/heartbeat" &&
                 calls[i - 1].endpoint == "/heartbeat");
  }
}

TEST_F(LoopTest, ConnectionLinesArePrintedOncePerChange) {
  storeCredentials();
  // Down from the start: nothing is printed for it.
  fake_.failAll(500);
  start();
  ASSERT_TRUE(fake_.waitForCalls("/jobs", 3, kBound));
  fake_.failAll(0);
  std::size_t n = fake_.calls().size();
  ASSERT_TRUE(fake_.waitUntil([&](auto& c) { return c.size() >= n + 3; }, kBound));
  fake_.failAll(503);
  n = fake_.calls().size();
  ASSERT_TRUE(fake_.waitUntil([&](auto& c) { return c.size() >= n + 3; }, kBound));
  fake_.failAll(0);
  n = fake_.calls().size();
  ASSERT_TRUE(fake_.waitUntil([&](auto& c) { return c.size() >= n + 3; }, kBound));
  cancelAndWait();
  EXPECT_EQ(output(), std::string(kStartedLine) + "\n" +
                          std::string(kOnlineLine) + "\n" +
                          std::string(kOfflineLine) + "\n" +
                          std::string(kOnlineLine) + "\n");
}

TEST_F(LoopTest, TheStatusFileIsWrittenOnlyWhenTheConnectionStateChanges) {
  storeCredentials();
  std::string path = tmp_.file("Nuvra/status.json");
  opts_.statusPath = path;
  start();
  ASSERT_TRUE(fake_.waitForCalls("/jobs", 2, kBound));
  auto online = readConnectionStatus(path);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->State, kStateOnline);
  EXPECT_EQ(online->Pid, ::getpid());
  EXPECT_EQ(online->Error, "");
  EXPECT_GT(online->Since, 0);
  EXPECT_EQ(testing::permissionsOf(path), 0600u);
  // Rounds that change nothing leave the file alone (a write would rename
  // a new file into place).
  std::uint64_t inode = linkStatus(path)->inode;
  std::size_t n = fake_.calls().size();
  ASSERT_TRUE(fake_.waitUntil([&](auto& c) { return c.size() >= n + 3; }, kBound));
  EXPECT_EQ(linkStatus(path)->inode, inode);

  fake_.failAll(503);
  n = fake_.calls().size();
  ASSERT_TRUE(fake_.waitUntil([&](auto& c) { return c.size() >= n + 2; }, kBound));
  auto offline = readConnectionStatus(path);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->State, kStateOffline);
  EXPECT_EQ(offline->Error, "a central retornou HTTP 503");
  EXPECT_EQ(offline->Started, online->Started);

  fake_.failAll(401);
  auto st = result();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errRevoked));
  auto revoked = readConnectionStatus(path);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->State, kStateRevoked);
}

TEST_F(LoopTest, A401ToAnyRequestDeletesTheStateFileAndEndsTheLoop) {
  struct Case {
    const char* endpoint;
    bool withJob;
  } cases[] = {{"/heartbeat", false}, {"/jobs", false}, {"/result", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    FakeCentral fake;
    cloud central(fake.options(3000ms));
    ScopedTempDir tmp;
    std::string path = tmp.file("connector.json");
    ASSERT_TRUE(save(path, {std::string(kMachineID),
                            std::string(kMachineSecret)}));
    if (c.withJob) {
      fake.queueJob("{\"id\":\"" + kJobID + "\",\"work\":\"nada\"}");
    }
    fake.failWith(c.endpoint, 401);
    std::ostringstream out;
    loopOptions opts = opts_;
    opts.out = &out;
    auto st = run(ctx_, central, "Meu PC", path, work_, desktop{}, nullptr,
                  [] { return true; }, false, opts);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errRevoked));
    EXPECT_EQ(st.error().text(),
              "acesso revogado; execute novamente para parear");
    EXPECT_FALSE(linkStatus(path).has_value());
  }
}

TEST_F(LoopTest, AJobIsRunAndItsResultPosted) {
  storeCredentials();
  // A kind the dispatcher does not know is answered without OpenCode.
  fake_.queueJob("{\"id\":\"" + kJobID + "\",\"work\":\"nada\"}");
  start();
  ASSERT_TRUE(fake_.waitForCalls("/result", 1, kBound));
  cancelAndWait();
  auto results = fake_.callsTo("/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body,
            "{\"data\":{\"error\":\"Opera\xc3\xa7\xc3\xa3o "
            "inv\xc3\xa1lida.\"},\"id\":\"" +
                std::string(kMachineID) + "\",\"job\":\"" + kJobID +
                "\",\"status\":400}");
  EXPECT_EQ(results[0].authorization, "Bearer " + std::string(kMachineSecret));
}

TEST_F(LoopTest, AJobWithAMalformedIdIsDroppedAndTheRoundCountsOnline) {
  storeCredentials();
  fake_.failWith("/heartbeat", 500);
  fake_.queueJob("{\"id\":\"FEDCBA9876543210FEDCBA9876543210\",\"work\":\"nada\"}");
  fake_.queueJob("{\"id\":\"fedcba98\",\"work\":\"nada\"}");
  // No second heartbeat, however slowly the job rounds come.
  opts_.heartbeatGap = kBound;
  start();
  ASSERT_TRUE(fake_.waitForCalls("/jobs", 4, kBound));
  cancelAndWait();
  EXPECT_EQ(count(fake_.calls(), "/result"), 0);
  // Only job rounds succeeded, and they count.
  EXPECT_EQ(output(), std::string(kStartedLine) + "\n" +
                          std::string(kOnlineLine) + "\n");
}

TEST_F(LoopTest, StartupRunsOnceAfterTheFirstGoodHeartbeat) {
  storeCredentials();
  std::atomic<int> calls{0};
  std::atomic<std::size_t> heartbeatsBefore{0};
  startup_ = [&] {
    if (calls++ == 0) heartbeatsBefore = fake_.callsTo("/heartbeat").size();
  };
  fake_.failWith("/heartbeat", 500);
  start();
  ASSERT_TRUE(fake_.waitForCalls("/heartbeat", 2, kBound));
  EXPECT_EQ(calls.load(), 0);
  fake_.failWith("/heartbeat", 0);
  std::size_t failed = fake_.callsTo("/heartbeat").size();
  ASSERT_TRUE(fake_.waitForCalls("/heartbeat", failed + 2, kBound));
  cancelAndWait();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GT(heartbeatsBefore.load(), failed);
}

TEST_F(LoopTest, KeepRunningAnsweringNoEndsTheLoopBeforeTheHeartbeat) {
  storeCredentials();
  std::atomic<int> asked{0};
  keepRunning_ = [&] { return ++asked < 2; };
  start();
  auto st = result();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(count(fake_.calls(), "/heartbeat"), 1);
  EXPECT_TRUE(stateFileExists());
}

TEST_F(LoopTest, BackgroundStartProvesItsCredentialsFirst) {
  struct Case {
    const char* name;
    int pollStatus;  // 0: a normal answer
    bool paired;
    bool deleted;
  } cases[] = {
      {"paired false", 0, false, true},
      {"401", 401, false, true},
      {"paired true", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCentral fake;
    cloud central(fake.options(3000ms));
    ScopedTempDir tmp;
    std::string path = tmp.file("connector.json");
    ASSERT_TRUE(save(path, {std::string(kMachineID),
                            std::string(kMachineSecret)}));
    fake.setPaired(c.paired);
    fake.failWith("/poll", c.pollStatus);
    std::ostringstream out;
    loopOptions opts = opts_;
    opts.out = &out;
    CancelToken ctx;
    auto done = std::async(std::launch::async, [&] {
      return run(ctx, central, "Meu PC", path, work_, desktop{}, nullptr,
                 [] { return true; }, true, opts);
    });
    if (!c.deleted) {
      ASSERT_TRUE(fake.waitForCalls("/heartbeat", 1, kBound));
      ctx.cancel();
    }
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    auto st = done.get();
    EXPECT_EQ(st.has_value(), c.deleted);
    auto calls = fake.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].endpoint, "/poll");
    EXPECT_EQ(calls[0].body, "{\"id\":\"" + std::string(kMachineID) + "\"}");
    EXPECT_EQ(count(calls, "/heartbeat") > 0, !c.deleted);
    EXPECT_EQ(linkStatus(path).has_value(), !c.deleted);
    if (c.deleted) {
      EXPECT_EQ(out.str(), std::string(kStartedLine) + "\n");
    }
  }
}

TEST_F(LoopTest, BackgroundProofThatFailsIsAskedAgainWithoutAHeartbeat) {
  storeCredentials();
  fake_.failWith("/poll", 500);
  std::atomic<int> asked{0};
  keepRunning_ = [&] {
    ++asked;
    return true;
  };
  start(/*background=*/true);
  ASSERT_TRUE(fake_.waitForCalls("/poll", 3, kBound));
  fake_.setPaired(true);
  fake_.failWith("/poll", 0);
  ASSERT_TRUE(fake_.waitForCalls("/heartbeat", 1, kBound));
  cancelAndWait();
  auto polls = fake_.callsTo("/poll");
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].at - polls[i - 1].at, opts_.proofRetry);
  }
  // Nothing but proofs before the first heartbeat, and keepRunning asked
  // before each of them.
  auto calls = fake_.calls();
  std::size_t firstBeat = 0;
  while (calls[firstBeat].endpoint != "/heartbeat") ++firstBeat;
  EXPECT_EQ(static_cast<std::size_t>(count(calls, "/poll")), firstBeat);
  EXPECT_GE(asked.load(), static_cast<int>(firstBeat));
  EXPECT_EQ(output().find(kOfflineLine), std::string::npos);
}

TEST_F(LoopTest, WithoutStoredCredentialsThePairingComesFirst) {
  fake_.setPaired(true);
  start();
  ASSERT_TRUE(fake_.waitForCalls("/jobs", 1, kBound));
  cancelAndWait();
  auto calls = fake_.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].endpoint, "/start");
  EXPECT_EQ(calls[1].endpoint, "/poll");
  EXPECT_EQ(calls[2].endpoint, "/heartbeat");
  EXPECT_TRUE(stateFileExists());
  EXPECT_NE(output().find(std::string(kStartedLine) + "\n" +
                          std::string(kOnlineLine) + "\n"),
            std::string::npos)
      << output();
}

TEST_F(LoopTest, ARefusedStateFileIsReturnedWithoutARequest) {
  std::filesystem::create_directories(tmp_.file("Nuvra"));
  writeFile(statePath_, "{\"id\":\"x\",\"secret\":\"y\"}\n");
  start();
  auto st = result();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errStateInvalid));
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(output(), "");
}

TEST_F(LoopTest, CancellingDuringAHeldRequestEndsAtOnceWithoutAnOfflineLine) {
  storeCredentials();
  start();
  ASSERT_TRUE(fake_.waitForCalls("/jobs", 1, kBound));
  fake_.stall();
  std::size_t n = fake_.calls().size();
  ASSERT_TRUE(fake_.waitForArrivals(n + 1, kBound));
  auto began = std::chrono::steady_clock::now();
  auto st = cancelAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  fake_.stall(false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCancelled));
  EXPECT_EQ(output(), std::string(kStartedLine) + "\n" +
                          std::string(kOnlineLine) + "\n");
}

TEST_F(LoopTest, ClosingTheStatusDialogEndsTheLoop) {
  storeCredentials();
  std::promise<void> closeIt;
  auto closed = closeIt.get_future().share();
  std::promise<std::string> shown;
  opts_.showInfo = [&, closed](const CancelToken&, const std::string& text) {
    shown.set_value(text);
    closed.wait();  // the user reads, then presses OK
  };
  start(false, desktop{"zenity"});
  ASSERT_TRUE(fake_.waitForCalls("/jobs", 1, kBound));
  closeIt.set_value();
  auto st = result();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCancelled));
  EXPECT_EQ(shown.get_future().get(), kStatusDialogText);
  // The root token stays as it was: only the window ended.
  EXPECT_FALSE(ctx_.done());
}

TEST_F(LoopTest, EveryWayOutClosesTheStatusDialog) {
  storeCredentials();
  fake_.failWith("/jobs", 401);
  std::atomic<bool> tokenEnded{false};
  opts_.showInfo = [&](const CancelToken& t, const std::string&) {
    t.waitFor(kBound);
    tokenEnded = t.done();
  };
  start(false, desktop{"zenity"});
  auto st = result();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errRevoked));
  EXPECT_TRUE(tokenEnded.load());
}

TEST_F(LoopTest, EachHeartbeatFirstTriesToStartAStoppedServer) {
  storeCredentials();
  // An OpenCode V2 that notes each start and ends at once.
  std::string log = tmp_.file("starts.log");
  std::string exe = tmp_.file("bin/opencode");
  std::filesystem::create_directories(tmp_.file("bin"));
  writeFile(exe,
            "#!/bin/sh\n[ \"$1\" = --version ] && echo 2.0.0 && exit 0\n"
            "[ \"$1\" = serve ] && echo serve >> '" + log +
                "'\nexit 1\n",
            0700);
  work_.executable = exe;
  start();
  ASSERT_TRUE(fake_.waitForCalls("/heartbeat", 3, kBound));
  cancelAndWait();
  auto beats = fake_.callsTo("/heartbeat");
  std::string starts = testing::readFile(log);
  std::size_t lines = std::count(starts.begin(), starts.end(), '\n');
  EXPECT_GE(lines, beats.size());
  EXPECT_LE(lines, beats.size() + 1);  // the round in flight at the end
  for (const auto& b : beats) {
    EXPECT_NE(b.body.find("\"opencode\":false"), std::string::npos) << b.body;
  }
}

}  // namespace
}  // namespace nuvra
