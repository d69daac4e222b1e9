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
    raise(c.first);
    ASSERT_TRUE(root.waitFor(10s));
    EXPECT_TRUE(root.err()->is(errCancelled));
    raise(c.second);
    raise(c.first);
    (*sc)->stop();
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
