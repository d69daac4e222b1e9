/*
 * Exercises LineReader on real descriptors: pipes, a folder and a pseudo-terminal. Most tests
 * write their input first and then read it in the same thread, which works because these few bytes
 * fit in a pipe. The 30ms deadlines are meant to expire, while the 10s ones only keep a broken
 * reader from hanging the run. Expected values are optional strings, with nullopt standing for the
 * end of input.
 */
#include "core/line_reader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/owned_fd.h"
#include "gtest/gtest.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Line = std::optional<std::string>;

// Reads every line up to the end of input.
std::vector<Line> readAll(LineReader& r) {
  std::vector<Line> lines;
  while (true) {
    auto l = r.readLine();
    if (!l) {
      // Returning here matters: an error that persists would otherwise keep the loop running
      // forever.
      ADD_FAILURE() << l.error().text();
      return lines;
    }
    // The closing nullopt is stored too, which is why every expected list ends with one.
    lines.push_back(*l);
    if (!*l) return lines;
  }
}

TEST(LineReaderTest, SplitsLinesWhateverTheBufferSize) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Line> want;
  } cases[] = {
      {"plain", "um\ndois\n", {"um", "dois", std::nullopt}},
      {"crlf", "um\r\ndois\r\n", {"um", "dois", std::nullopt}},
      {"lone cr kept inside", "a\rb\n", {"a\rb", std::nullopt}},
      {"empty lines", "\n\nx\n", {"", "", "x", std::nullopt}},
      {"last line without line feed", "um\nfim", {"um", "fim", std::nullopt}},
      {"last line cr without line feed", "fim\r", {"fim", std::nullopt}},
      {"nothing", "", {std::nullopt}},
      {"utf-8", "configuração\n", {"configuração", std::nullopt}},
  };
  // Small buffers cut lines at awkward places. With 3, "um\r\ndois\r\n" arrives as "um\r", "\ndo",
  // "is\r" and "\n", so the carriage return is stored before its line feed is seen; with 1, the
  // multi-byte letters are split as well.
  for (std::size_t size : {1u, 3u, 4096u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / buffer " + std::to_string(size));
      auto p = makePipe();
      ASSERT_TRUE(p);
      ASSERT_TRUE(writeAll(p->write.get(), c.input));
      // Without closing the write end, the last read would block instead of finding the end of
      // input.
      p->write.reset();
      LineReader r(p->read.get(), {.bufferSize = size});
      EXPECT_EQ(readAll(r), c.want);
    }
  }
}

TEST(LineReaderTest, LineArrivingInPiecesIsJoined) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  LineReader r(p->read.get());
  // The reader most likely takes "pri" alone and waits for the rest.
  ASSERT_TRUE(writeAll(p->write.get(), "pri"));
  std::thread writer([&] {
    ASSERT_TRUE(writeAll(p->write.get(), "meira\nsegunda\n"));
  });
  auto first = r.readLine(CancelToken().withTimeout(10s));
  // Joined before any assertion that may return, because destroying a joinable thread ends the
  // program.
  writer.join();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, Line("primeira"));
  auto second = r.readLine();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Line("segunda"));
}

TEST(LineReaderTest, CancellationReturnsPromptlyAndKeepsWhatWasRead) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  LineReader r(p->read.get());
  // The first call answers "com" and leaves "meia" without a line feed, which the ended calls
  // below must not lose.
  ASSERT_TRUE(writeAll(p->write.get(), "com\nmeia"));
  auto l = r.readLine(CancelToken().withTimeout(10s));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, Line("com"));

  auto begin = Clock::now();
  // This call moves "meia" out of the buffer and then waits until the deadline.
  l = r.readLine(CancelToken().withTimeout(30ms));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(errDeadline));
  // A loose bound, so that a slow machine doesn't fail the test.
  EXPECT_LT(Clock::now() - begin, 5s);

  CancelToken cancelled;
  cancelled.cancel();
  l = r.readLine(cancelled);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(errCancelled));

  CancelToken later;
  // The cancellation may land before the call or during its wait; the answer must be the same.
  std::thread canceller([&] { later.cancel(); });
  l = r.readLine(later);
  canceller.join();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(errCancelled));

  // Completes the line begun before the three ended calls.
  ASSERT_TRUE(writeAll(p->write.get(), " linha\n"));
  l = r.readLine(CancelToken());
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, Line("meia linha"));
}

TEST(LineReaderTest, BufferedLineIsAnsweredEvenWithAnEndedToken) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(writeAll(p->write.get(), "a\nb\n"));
  LineReader r(p->read.get());
  // This read takes all four bytes, so "b\n" is already in the buffer and the next call needs no
  // wait, the only place where the token is looked at.
  ASSERT_EQ(*r.readLine(), Line("a"));
  CancelToken cancelled;
  cancelled.cancel();
  auto l = r.readLine(cancelled);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, Line("b"));
}

TEST(LineReaderTest, OverlongLineIsRefusedAndSkipped) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(writeAll(p->write.get(), "1234\nabcdefghij\nok\n12345"));
  p->write.reset();
  // The reads bring "1234", "\nabc", "defg", "hij\n", "ok\n1" and "2345". The second line is
  // refused at "abcdefg", 7 bytes, before its end is seen; the next call skips "hij\n" and goes on
  // to "ok".
  LineReader r(p->read.get(), {.bufferSize = 4, .maxLine = 5});
  auto l = r.readLine();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, Line("1234"));  // 5 bytes with its line feed
  l = r.readLine();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(errLineTooLong));
  l = r.readLine();
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, Line("ok"));
  l = r.readLine();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, Line("12345"));  // no line feed: it fits
}

TEST(LineReaderTest, ReadErrorIsAnErrorValue) {
  // Without a token there is no wait, so ::read itself fails on the bad descriptor, and with
  // nothing pending its error is answered.
  LineReader r(-1);
  auto l = r.readLine();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().sysErrno(), EBADF);
}

TEST(LineReaderTest, FailedReadAnswersThePartOfALineReadSoFar) {
  // The reader takes "si" from a pipe; then its descriptor is made to name a
  // folder, so the next read fails (EISDIR) as a hung-up terminal's does.
  struct Case {
    const char* name;
    bool withToken;
  } cases[] = {{"with a token", true}, {"without a token", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makePipe();
    ASSERT_TRUE(p);
    OwnedFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    LineReader r(p->read.get());
    ASSERT_TRUE(writeAll(p->write.get(), "ok\nsi\r"));
    EXPECT_EQ(*r.readLine(), Line("ok"));
    // Ends by deadline, but only after "si\r" has moved from the buffer into the pending line.
    auto l = r.readLine(CancelToken().withTimeout(30ms));
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().is(errDeadline));

    // The reader keeps using the same descriptor number, which now names the folder.
    ASSERT_EQ(dup2(folder.get(), p->read.get()), p->read.get());
    l = c.withToken ? r.readLine(CancelToken()) : r.readLine();
    ASSERT_TRUE(l) << l.error().text();
    // The pending part is treated like a finished line, so its trailing carriage return goes too.
    EXPECT_EQ(*l, Line("si"));
    // Nothing is pending any more: the failure itself comes next.
    l = c.withToken ? r.readLine(CancelToken()) : r.readLine();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().sysErrno(), EISDIR);
  }
}

TEST(LineReaderTest, ReadsFromATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
  OwnedFd m(master);
  // The slave side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  OwnedFd slave(open(ptsname(master), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(slave.valid());
  LineReader r(slave.get());

  // Nothing has been typed yet, so the wait itself has to work on a terminal and end with the
  // token.
  auto l = r.readLine(CancelToken().withTimeout(30ms));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(errDeadline));

  // Writing to the master side acts as typing; the line feed makes the terminal hand the line
  // over.
  ASSERT_TRUE(writeAll(m.get(), "sim\n"));
  l = r.readLine(CancelToken().withTimeout(10s));
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, Line("sim"));
}

}  // namespace
}  // namespace nuvra
