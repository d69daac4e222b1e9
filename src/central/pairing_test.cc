/*
 * Runs pair against a fake HTTPS central and checks what it returns, prints, sends and leaves in
 * the state file. Most tests set the fixture's answers, call pair, then inspect the recorded
 * requests and output. The fake's handler runs on other threads, so the answers it reads and the
 * observations it records are each kept under a mutex. Tests that must act while pair is waiting
 * run it through std::async and use the number of requests received as their signal.
 */
#include "central/pairing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "support/fake_https.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using nuvra::testing::FakeServer;
using nuvra::testing::NoProxyEnv;
using nuvra::testing::readFile;
using nuvra::testing::ScopedTempDir;
using nuvra::testing::writeFile;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Well-formed values: 32 lower-case hex digits, a secret of 43 characters, and a code with its
// dash. The refused cases further down each spoil one of them.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
constexpr const char* kCode = "AB12-CD34";
// What a "/poll" answer may carry besides "paired"; never to be stored.
constexpr const char* kPollID = "ffffffffffffffffffffffffffffffff";
// Also 43 characters, like kSecret, so its length would not give it away; only the exact
// comparisons of the result and the file tell the two apart.
constexpr const char* kPollSecret =
    "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponm-_9";

constexpr const char* kStartPath = "/mobile-api/accounts/connectors/start";
constexpr const char* kPollPath = "/mobile-api/accounts/connectors/poll";

// The whole output, with its leading blank line. Tests compare it exactly, so a code printed twice
// or an extra message while polling fails them.
const std::string kCodeLines =
    "\nSeu código: AB12-CD34\n"
    "No app Nuvra, abra Meus computadores, informe o código e confirme o "
    "nome desta máquina.\n"
    "O código expira em 10 minutos. Mantenha esta janela aberta.\n";

// Joins the strings without escaping them, so the arguments must hold no quotes or backslashes.
// The lifetime is signed to allow a negative one.
std::string startAnswer(const std::string& id, const std::string& secret,
                        const std::string& code, long long expiresIn) {
  return R"({"id":")" + id + R"(","secret":")" + secret + R"(","code":")" +
         code + R"(","expiresIn":)" + std::to_string(expiresIn) + "}";
}

const std::string kPairedTrue = std::string(R"({"paired":true,"id":")") +
                                kPollID + R"(","secret":")" + kPollSecret +
                                "\"}";
const std::string kPairedFalse = R"({"paired":false})";

// A fake central: "/start" answers with the start status and body; "/poll"
// answers what the poll answer makes of the poll's number (1 for the
// first). All are set before pair runs.
class PairTest : public ::testing::Test {
 protected:
  PairTest() {
    fake_.setHandler(
        [this](const httplib::Request& req, httplib::Response& res) {
          if (req.path == kStartPath) {
            // Held while the answer is built, since startBody_ is a string that a test may replace
            // between two calls of pair.
            std::lock_guard l(answersMu_);
            res.status = startStatus_;
            res.set_content(startBody_, "application/json");
            return;
          }
          if (req.path == kPollPath) {
            // Counts over the fixture's whole life, not per call of pair. A test that calls pair
            // in a loop goes on from the earlier number: after a first case with two polls, the
            // next poll is number 3.
            int n = ++polls_;
            {
              std::lock_guard l(mu_);
              // Looked up before this poll is answered, so entry n tells whether a state file
              // existed while pair had only the answers of the polls before n.
              stateAtPoll_.push_back(!readFile(state()).empty());
              pollTimes_.push_back(Clock::now());
            }
            // Copied under the lock and called after its release, so an answer may take its time
            // or call into the server without blocking the setters.
            PollAnswer answer;
            {
              std::lock_guard l(answersMu_);
              answer = onPoll_;
            }
            answer(n, res);
            return;
          }
          res.status = 404;
        });
  }

  cloud central(milliseconds timeout = milliseconds(12000)) const {
    return centralAt(fake_, timeout);
  }
  // Takes the server as an argument because the cancellation test creates one for each case. The
  // client is given the fake's own CA file for its HTTPS connection.
  static cloud centralAt(const FakeServer& fake,
                         milliseconds timeout = milliseconds(12000)) {
    cloudOptions o;
    o.origin = fake.origin();
    o.caFile = fake.caFile();
    o.timeout = timeout;
    return cloud(o);
  }

  std::string state() const { return dir_.file("Nuvra/connector.json"); }

  // The short period keeps tests with several polls fast, and the output goes to out_ instead of
  // the terminal.
  pairOptions options(milliseconds period = milliseconds(50)) {
    pairOptions o;
    o.pollPeriod = period;
    o.out = &out_;
    return o;
  }

  // Polls answer false until the n-th, which answers true.
  void pairedAt(int n) {
    // Uses "at least n" rather than "equal to n", so polls after the n-th are also answered true.
    // With n = 3, polls 1 and 2 get false and 3, 4 and so on get true.
    setOnPoll([n](int i, httplib::Response& res) {
      res.set_content(i >= n ? kPairedTrue : kPairedFalse, "application/json");
    });
  }

  // Returns copies of the requests for one path, in the order the server lists them. They add up
  // over the fixture's life, so a looping test must compare with an earlier count.
  std::vector<nuvra::testing::RecordedRequest> requestsTo(
      const std::string& path) const {
    std::vector<nuvra::testing::RecordedRequest> out;
    for (const auto& r : fake_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::vector<bool> stateAtPoll() {
    std::lock_guard l(mu_);
    return stateAtPoll_;
  }

  NoProxyEnv noProxy_;
  ScopedTempDir dir_;
  std::ostringstream out_;
  // Bounds every test: a pairing that ignores its end still returns.
  CancelToken ctx_ = CancelToken().withTimeout(seconds(30));
  desktop noDialogs_;

  // What the fake answers. Its handlers run on threads of their own, which
  // the race detector cannot see ordered after the test's earlier requests
  // (it does not follow sockets): set and read under answersMu_.
  using PollAnswer = std::function<void(int, httplib::Response&)>;
  void setStartStatus(int status) {
    std::lock_guard l(answersMu_);
    startStatus_ = status;
  }
  void setStartBody(std::string body) {
    std::lock_guard l(answersMu_);
    startBody_ = std::move(body);
  }
  std::string startBody() {
    std::lock_guard l(answersMu_);
    return startBody_;
  }
  void setOnPoll(PollAnswer answer) {
    std::lock_guard l(answersMu_);
    onPoll_ = std::move(answer);
  }

  std::mutex answersMu_;
  int startStatus_ = 200;
  std::string startBody_ = startAnswer(kID, kSecret, kCode, 600);
  PollAnswer onPoll_ = [](int, httplib::Response& res) {
    res.set_content(kPairedFalse, "application/json");
  };

  // Atomic because the handler increments it outside both mutexes.
  std::atomic<int> polls_{0};
  // Guards the two vectors below, which handler threads fill and the test thread reads.
  std::mutex mu_;
  std::vector<bool> stateAtPoll_;
  std::vector<Clock::time_point> pollTimes_;
  // Last, so that it goes first: its end waits for the requests being
  // handled, which use the members above.
  FakeServer fake_;
};

// The full successful path. The third poll pairs, and its answer carries kPollID and kPollSecret,
// so finding kID and kSecret in the result and the file proves that the credentials came from
// "/start".
TEST_F(PairTest, ShowsCodeStoresNothingUntilPairedThenSavesStartCredentials) {
  pairedAt(3);
  auto opts = options();
  opts.platform = "darwin";
  auto got = pair(ctx_, central(), "Mac de Ana", state(), noDialogs_, opts);
  ASSERT_TRUE(got) << got.error().text();

  EXPECT_EQ(out_.str(), kCodeLines);
  EXPECT_EQ(got->ID, kID);
  EXPECT_EQ(got->Secret, kSecret);
  // Compared byte for byte, including the key order and the final newline.
  EXPECT_EQ(readFile(state()), std::string(R"({"id":")") + kID +
                                   R"(","secret":")" + kSecret + "\"}\n");
  // One entry for each poll: even when the third arrived, the one that pairs, no file existed yet.
  EXPECT_EQ(stateAtPoll(), (std::vector<bool>{false, false, false}));

  auto starts = requestsTo(kStartPath);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"name":"Mac de Ana","platform":"darwin"})");
  // "/start" goes out with an empty secret and so without the header, while each poll below
  // authenticates with the secret just issued.
  EXPECT_FALSE(starts[0].hasHeader("Authorization"));

  auto polls = requestsTo(kPollPath);
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.body, std::string(R"({"id":")") + kID + "\"}");
    EXPECT_EQ(p.header("Authorization"), std::string("Bearer ") + kSecret);
  }
}

// options() leaves platform empty, which makes pair fill in the name of the running system. The
// expected body uses the same call, so the test holds on each platform.
TEST_F(PairTest, PlatformDefaultsToTheRunningSystem) {
  pairedAt(1);
  auto got = pair(ctx_, central(), "estacao", state(), noDialogs_, options());
  ASSERT_TRUE(got) << got.error().text();
  auto starts = requestsTo(kStartPath);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"name":"estacao","platform":")" +
                                platformName(currentOs()) + "\"}");
}

TEST_F(PairTest, FirstPollComesOnePeriodAfterTheCode) {
  pairedAt(1);
  const milliseconds period(400);
  // Read before "/start", so the measured span also includes that request. A slow machine can only
  // lengthen it, and the lower bound of 400 ms still holds.
  auto before = Clock::now();
  auto got = pair(ctx_, central(), "m", state(), noDialogs_, options(period));
  ASSERT_TRUE(got) << got.error().text();
  std::lock_guard l(mu_);
  ASSERT_EQ(pollTimes_.size(), 1u);
  EXPECT_GE(pollTimes_[0] - before, period);
}

// Poll 1 answers false and poll 2 answers 401. Exactly two recorded polls show that the 401 ended
// the loop instead of being retried like other failures.
TEST_F(PairTest, PollAnswered401EndsWithCodeExpired) {
  setOnPoll([](int i, httplib::Response& res) {
    if (i < 2) {
      res.set_content(kPairedFalse, "application/json");
    } else {
      res.status = 401;
    }
  });
  auto got = pair(ctx_, central(), "m", state(), noDialogs_, options());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errPairingExpired));
  EXPECT_EQ(got.error().text(),
            "código expirado ou revogado; execute novamente");
  EXPECT_EQ(requestsTo(kPollPath).size(), 2u);
  EXPECT_EQ(out_.str(), kCodeLines);
  EXPECT_EQ(readFile(state()), "");
}

TEST_F(PairTest, ServerErrorAndSilentCentralDoNotEndThePairing) {
  // Poll 1 fails with 500; then the central goes silent: polls 2 and 3 get
  // no answer until poll 3 has arrived, so poll 2 surely ran out of time.
  setOnPoll([this](int i, httplib::Response& res) {
    if (i == 1) {
      // Set while poll 1 is still being handled. pair sends one poll at a time, so poll 2 cannot
      // slip past before the silence begins.
      fake_.stall(true);
      res.status = 500;
      return;
    }
    // True for every number but 1, so it does not matter whether the abandoned poll 2 is still
    // counted: poll 3 pairs as number 2 or 3.
    res.set_content(kPairedTrue, "application/json");
  });
  // On a thread of its own, because the test must lift the silence while pair is still polling.
  auto running = std::async(std::launch::async, [&] {
    // Long enough for "/start" and poll 1 on a slow machine; poll 2 runs
    // out of it while the central is silent.
    return pair(ctx_, central(milliseconds(2000)), "m", state(), noDialogs_,
                options());
  });
  // "/start", poll 1, poll 2 (silent), poll 3.
  ASSERT_TRUE(fake_.waitForRequests(4, seconds(20)));
  fake_.stall(false);
  ASSERT_EQ(running.wait_for(seconds(20)), std::future_status::ready);
  auto got = running.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, kID);
  // The code was printed once: neither the 500 nor the timeout asked for a new one or wrote a
  // message.
  EXPECT_EQ(out_.str(), kCodeLines);
  EXPECT_EQ(readFile(state()), std::string(R"({"id":")") + kID +
                                   R"(","secret":")" + kSecret + "\"}\n");
}

// A lifetime of 1 second with polls every 300 ms leaves room for about three polls, all answered
// false, before the token's deadline ends the loop.
TEST_F(PairTest, LifetimeOfTheCodeEndsThePairingWithTheDeadline) {
  setStartBody(startAnswer(kID, kSecret, kCode, 1));
  auto before = Clock::now();
  auto got = pair(ctx_, central(), "m", state(), noDialogs_,
                  options(milliseconds(300)));
  auto took = Clock::now() - before;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errDeadline)) << got.error().text();
  EXPECT_GE(took, seconds(1));
  // Far below the 30 seconds of ctx_, so a pairing ended by the fixture's own limit would not
  // pass.
  EXPECT_LT(took, seconds(10));
  // The deadline belongs to the token derived inside pair; its expiry must leave the caller's
  // token running.
  EXPECT_FALSE(ctx_.done());
  EXPECT_GE(requestsTo(kPollPath).size(), 1u);
  EXPECT_EQ(out_.str(), kCodeLines);
  EXPECT_EQ(readFile(state()), "");
}

TEST_F(PairTest, CancellingTheRunEndsThePairingPromptly) {
  struct Case {
    const char* name;
    bool silentCentral;
  } cases[] = {{"between polls", false}, {"during a silent poll", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A central of its own for each case: a poll that the previous case's
    // cancellation cut short may still reach its server after that case
    // ended, and must neither be counted here nor stall this central.
    FakeServer fake;
    bool silent = c.silentCentral;
    // Copied here so that the handler needs neither the fixture nor its lock.
    std::string start = startBody();
    fake.setHandler([&fake, silent, start](const httplib::Request& req,
                                           httplib::Response& res) {
      if (req.path == kStartPath) {
        res.set_content(start, "application/json");
        return;
      }
      res.set_content(kPairedFalse, "application/json");
      // Every later request waits unanswered.
      if (silent) fake.stall(true);
    });
    // A child token, so that cancelling one case leaves ctx_ usable for the next while its
    // 30-second limit still applies.
    CancelToken run = ctx_.child();
    // Declared after fake and run: if an assertion leaves the loop body early, the future's
    // destructor waits for pair while the objects it refers to still exist.
    auto running = std::async(std::launch::async, [&] {
      return pair(run, centralAt(fake), "m", state(), noDialogs_,
                  options(milliseconds(100)));
    });
    // Cancel once "/start" and the first poll arrived, or once the second
    // poll is held unanswered by the silent central.
    ASSERT_TRUE(fake.waitForRequests(silent ? 3 : 2, seconds(20)));
    auto cancelledAt = Clock::now();
    run.cancel();
    ASSERT_EQ(running.wait_for(seconds(5)), std::future_status::ready);
    // This central has the default timeout of 12 seconds, so returning within 2 shows that the
    // cancellation cut the held poll short rather than the timeout ending it.
    EXPECT_LT(Clock::now() - cancelledAt, seconds(2));
    auto got = running.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errCancelled)) << got.error().text();
    EXPECT_EQ(readFile(state()), "");
  }
}

// Tests both sides of each lifetime limit, 1 against 0 and 600 against 601, and spoils one format
// at a time so that a refusal points to a single check.
TEST_F(PairTest, StartAnswersThatFailTheFormatsAreRefused) {
  // One character short of the valid 43.
  const std::string secret42 = std::string(kSecret).substr(0, 42);
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"lifetime 600", startAnswer(kID, kSecret, kCode, 600), true},
      {"lifetime 1", startAnswer(kID, kSecret, kCode, 1), true},
      {"lifetime 0", startAnswer(kID, kSecret, kCode, 0), false},
      {"lifetime 601", startAnswer(kID, kSecret, kCode, 601), false},
      {"negative lifetime", startAnswer(kID, kSecret, kCode, -5), false},
      {"lower-case code", startAnswer(kID, kSecret, "ab12-cd34", 600), false},
      {"code without the dash", startAnswer(kID, kSecret, "AB12CD34", 600),
       false},
      {"upper-case id",
       startAnswer("0123456789ABCDEF0123456789abcdef", kSecret, kCode, 600),
       false},
      {"42-character secret", startAnswer(kID, secret42, kCode, 600), false},
      {"empty answer object", "{}", false},
  };
  // Set once for all cases: the poll counter keeps rising, and each number from 1 on pairs. The
  // accepted lifetime of 1 second is enough because the first poll comes after 50 ms.
  pairedAt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setStartBody(c.body);
    out_.str("");
    // Requests of earlier cases stay recorded, so a refused case must leave this count unchanged
    // instead of finding it zero.
    std::size_t pollsBefore = requestsTo(kPollPath).size();
    // The accepted cases leave a file behind, which would break the check for an empty state in
    // the refused ones. Removing a file that does not exist is no error.
    std::filesystem::remove(state());
    auto got = pair(ctx_, central(), "m", state(), noDialogs_, options());
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(out_.str(), kCodeLines);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errPairingAnswer));
    EXPECT_EQ(got.error().text(), "resposta de pareamento inválida");
    // A refused answer must not show its code, not even when only the lifetime is wrong.
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(requestsTo(kPollPath).size(), pollsBefore);
    EXPECT_EQ(readFile(state()), "");
  }
}

// The status must still be readable from the returned error, which shows that pair did not replace
// it with one of its own.
TEST_F(PairTest, StartFailureIsReturnedUnchangedAndNothingIsShown) {
  setStartStatus(503);
  auto got = pair(ctx_, central(), "m", state(), noDialogs_, options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().httpStatus(), 503);
  EXPECT_FALSE(got.error().is(errPairingAnswer));
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(requestsTo(kPollPath).empty());
}

TEST_F(PairTest, SaveFailureIsReturned) {
  // A regular file stands where the state path needs a directory, so saving fails with ENOTDIR.
  // The central has already confirmed by then, and pair must still return the error rather than
  // the credentials.
  writeFile(dir_.file("file"), "x");
  pairedAt(1);
  auto got = pair(ctx_, central(), "m", dir_.file("file/connector.json"),
                  noDialogs_, options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().sysErrno(), ENOTDIR);
}

// A dialog that records its text and stays open until its token ends (or
// returns at once, as when the user closes it).
struct FakeDialog {
  // Guards the fields below: show writes them on the dialog's thread, and the tests read them on
  // their own.
  std::mutex mu;
  std::vector<std::string> texts;
  bool closedByToken = false;
  bool returned = false;
  bool closeAtOnce = false;

  void show(const CancelToken& token, const std::string& text) {
    {
      std::lock_guard l(mu);
      texts.push_back(text);
    }
    // True when the token ended within 30 seconds, false when the time ran out. The mutex is free
    // meanwhile, so the fields can be read while the dialog is open.
    bool ended = closeAtOnce ? false : token.waitFor(seconds(30));
    std::lock_guard l(mu);
    closedByToken = ended;
    returned = true;
  }
};

// Covers both a success and an error exit from pair, since each must close the dialog and wait for
// it.
TEST_F(PairTest, DialogShowsTheCodeAndClosesWhenPairingEnds) {
  const std::string want =
      "Seu código: AB12-CD34\n\nNo celular, abra Nuvra → Meus computadores e "
      "confirme o código. Ele vale por 10 minutos.";
  struct Case {
    const char* name;
    bool paired;
  } cases[] = {{"paired", true}, {"expired", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state());
    out_.str("");
    if (c.paired) {
      // The paired case has to come first: its two polls are numbers 1 and 2 of the fixture's
      // counter, so the dialog is open over one unconfirmed poll.
      pairedAt(2);
    } else {
      setOnPoll([](int, httplib::Response& res) { res.status = 401; });
    }
    FakeDialog dialog;
    auto opts = options();
    // Replaces the desktop's own dialog, so desktop{"mac"} serves only to make pair start the
    // dialog thread and no real window opens.
    opts.showInfo = [&dialog](const CancelToken& t, const std::string& text) {
      dialog.show(t, text);
    };
    auto got = pair(ctx_, central(), "m", state(), desktop{"mac"}, opts);
    EXPECT_EQ(got.has_value(), c.paired);
    // pair has returned, so the dialog's task has ended.
    std::lock_guard l(dialog.mu);
    // Set as the last step of show, so it would not be reliably true here if pair returned without
    // joining the thread.
    EXPECT_TRUE(dialog.returned);
    EXPECT_TRUE(dialog.closedByToken);
    EXPECT_EQ(dialog.texts, std::vector<std::string>{want});
    EXPECT_EQ(out_.str(), kCodeLines);
  }
}

// The dialog returns at once, but its end is not a signal to pair: the polls go on to the third,
// which pairs. The text is also shown only once, not again after the closing.
TEST_F(PairTest, ClosingTheDialogDoesNotStopThePairing) {
  pairedAt(3);
  FakeDialog dialog;
  dialog.closeAtOnce = true;
  auto opts = options();
  opts.showInfo = [&dialog](const CancelToken& t, const std::string& text) {
    dialog.show(t, text);
  };
  auto got = pair(ctx_, central(), "m", state(), desktop{"mac"}, opts);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(requestsTo(kPollPath).size(), 3u);
  std::lock_guard l(dialog.mu);
  EXPECT_EQ(dialog.texts.size(), 1u);
}

TEST_F(PairTest, NoDialogWithoutADesktop) {
  // A kind that names no dialog backend shows no dialog either, as for the
  // set-up questions.
  for (const char* kind : {"", "gtk"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(state());
    out_.str("");
    // Every poll from number 1 on pairs, so the second kind also succeeds at its first poll
    // although the counter has moved on.
    pairedAt(1);
    FakeDialog dialog;
    auto opts = options();
    opts.showInfo = [&dialog](const CancelToken& t, const std::string& text) {
      dialog.show(t, text);
    };
    auto got = pair(ctx_, central(), "m", state(), desktop{kind}, opts);
    ASSERT_TRUE(got) << got.error().text();
    std::lock_guard l(dialog.mu);
    // showInfo was supplied, yet pair did not call it: the desktop alone decides whether there is
    // a dialog. The code on the terminal is printed either way.
    EXPECT_TRUE(dialog.texts.empty());
    EXPECT_EQ(out_.str(), kCodeLines);
  }
}

}  // namespace
}  // namespace nuvra
