#include "core/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/line_reader.h"
#include "core/owned_fd.h"
#include "gtest/gtest.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

bool pending(int sig) {
  sigset_t now;
  sigpending(&now);
  return sigismember(&now, sig) == 1;
}

template <class Pred>
bool waitUntil(Pred done) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SignalCancellerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalCancellerTest, FirstSignalCancelsTheTokenAndLaterOnesDoNotEndTheProcess) {
  struct Case {
    const char* name;
    int first;
    int second;
  } cases[] = {{"terminate", SIGTERM, SIGINT}, {"interrupt", SIGINT, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken root;
    auto sc = SignalCanceller::install(root);
    ASSERT_TRUE(sc) << sc.error().text();
    // Sent to the process, as a terminal or kill(1) sends them.
    kill(getpid(), c.first);
    ASSERT_TRUE(root.waitFor(10s));
    EXPECT_TRUE(root.err()->is(errCancelled));
    kill(getpid(), c.second);
    kill(getpid(), c.first);
    // Both are taken by the waiting thread, not left pending for stop() to
    // deliver with their default action.
    EXPECT_TRUE(waitUntil([] { return !pending(SIGINT) && !pending(SIGTERM); }));
    (*sc)->stop();
  }
}

TEST_F(SignalCancellerTest, ThreadsStartedAfterInstallLeaveTheSignalsToIt) {
  // A thread that took a signal while sitting in accept() held it there for
  // good under the race detector, and the program never ended.
  struct Case {
    const char* name;
    bool termBlockedBefore;
  } cases[] = {{"nothing blocked before", false},
               {"SIGTERM blocked before", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t before;
    sigemptyset(&before);
    if (c.termBlockedBefore) sigaddset(&before, SIGTERM);
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &before, &saved);

    CancelToken root;
    auto sc = SignalCanceller::install(root);
    ASSERT_TRUE(sc) << sc.error().text();
    bool intBlocked = false, termBlocked = false;
    std::thread later([&] {
      intBlocked = blocked(SIGINT);
      termBlocked = blocked(SIGTERM);
    });
    later.join();
    EXPECT_TRUE(intBlocked);
    EXPECT_TRUE(termBlocked);
    (*sc)->stop();
    // The installing thread's mask is what it was.
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_EQ(blocked(SIGTERM), c.termBlockedBefore);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
}

TEST_F(SignalCancellerTest, CancelsWhileTheMainTaskBlocksInARead) {
  CancelToken root;
  auto sc = SignalCanceller::install(root);
  ASSERT_TRUE(sc) << sc.error().text();
  auto p = makePipe();
  ASSERT_TRUE(p);
  LineReader reader(p->read.get());
  // Sent to the process, so any thread may take it.
  std::thread sender([] { kill(getpid(), SIGINT); });
  auto line = reader.readLine(root);
  sender.join();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(errCancelled));
}

TEST_F(SignalCancellerTest, StopCancelsAndRestoresTheDefaultAction) {
  CancelToken root;
  auto sc = SignalCanceller::install(root);
  ASSERT_TRUE(sc) << sc.error().text();
  (*sc)->stop();
  EXPECT_TRUE(root.done());
  (*sc)->stop();  // a second stop changes nothing

#if GTEST_HAS_DEATH_TEST
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          CancelToken t;
          auto s = SignalCanceller::install(t);
          if (!s) _exit(3);
          (*s)->stop();
          raise(sig);
          _exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
#endif
}

TEST_F(SignalCancellerTest, OnlyOneCanBeInstalledAtATime) {
  CancelToken root;
  auto first = SignalCanceller::install(root);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(SignalCanceller::install(CancelToken()));
  first->reset();
  auto again = SignalCanceller::install(CancelToken());
  EXPECT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace nuvra
