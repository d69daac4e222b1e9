/*
 * Splits a descriptor's bytes into lines. Both public calls share one loop, which first uses up
 * the buffered bytes between start_ and end_ and calls ::read again only once they are gone. The
 * pieces of an unfinished line gather in partial_, which outlives a call that ends early. With a
 * token, each refill first waits on the descriptor and on a private pipe that the token's end
 * writes to.
 */
#include "core/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace nuvra {
namespace {

// Stops at the first read that yields nothing, so fd must be non-blocking: on an empty blocking
// pipe with its write end open, this would hang.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

std::string withoutCarriageReturn(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Blocks until fd or wakeFd (when >= 0) is readable or hung up; which of
// them is told through the two flags. Errors are errno values.
int waitEither(int fd, int wakeFd, bool& fdReady, bool& wakeReady) {
  fdReady = wakeReady = false;
#ifdef __APPLE__
  // poll() does not work on terminal devices on macOS; select() does.
  if (fd < FD_SETSIZE && wakeFd < FD_SETSIZE) {
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    if (wakeFd >= 0) FD_SET(wakeFd, &rs);
    // select() wants the highest descriptor plus one; a wakeFd of -1 never wins the max.
    int r = select(std::max(fd, wakeFd) + 1, &rs, nullptr, nullptr, nullptr);
    if (r < 0) return errno;
    fdReady = FD_ISSET(fd, &rs);
    wakeReady = wakeFd >= 0 && FD_ISSET(wakeFd, &rs);
    return 0;
  }
#endif
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  int r = poll(fds, wakeFd >= 0 ? 2 : 1, -1);
  if (r < 0) return errno;
  // Any event counts, hang-ups and errors included, so that the read that follows reports them
  // instead of the wait going on forever.
  fdReady = fds[0].revents != 0;
  wakeReady = wakeFd >= 0 && fds[1].revents != 0;
  return 0;
}

}  // namespace

// A buffer size of 0 is raised to 1, since a zero-byte read returns 0 and would pass for the end
// of input.
LineReader::LineReader(int fd, LineReaderOptions options)
    : fd_(fd),
      options_(options),
      buf_(std::max<std::size_t>(options.bufferSize, 1)) {}

Result<std::optional<std::string>> LineReader::readLine() {
  return read(nullptr);
}

Result<std::optional<std::string>> LineReader::readLine(
    const CancelToken& token) {
  return read(&token);
}

Result<bool> LineReader::waitReadable(const CancelToken& token) {
  if (!wake_.read) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    // The read end must not block in drain(), nor the write end in the token's callback when the
    // pipe is full.
    for (int fd : {p->read.get(), p->write.get()}) {
      if (auto s = setNonBlocking(fd, true); !s) return fail(s.error());
    }
    wake_ = std::move(*p);
  }
  // A byte left by an earlier token would wake the first wait for nothing.
  drain(wake_.read.get());
  int wakeFd = wake_.write.get();
  Subscription sub = token.onDone([wakeFd] {
    char c = 1;
    ssize_t ignored = ::write(wakeFd, &c, 1);
    (void)ignored;
  });
  while (true) {
    // Tested after subscribing, so a token that had already ended is noticed without waiting.
    if (token.done()) return false;
    bool fdReady, wakeReady;
    int err = waitEither(fd_, wake_.read.get(), fdReady, wakeReady);
    if (err == EINTR) continue;
    if (err != 0) return fail(Error::fromErrno(err, "esperar a entrada"));
    if (fdReady) return true;
    if (wakeReady) drain(wake_.read.get());
  }
}

Result<std::optional<std::string>> LineReader::read(const CancelToken* token) {
  // A failed read after part of a line arrived (a hang-up, EIO) answers
  // that part, as the end of input does; a failure that persists is
  // reported by the next call.
  auto failed = [this](Error err) -> Result<std::optional<std::string>> {
    if (partial_.empty()) return fail(std::move(err));
    std::string line = std::move(partial_);
    partial_.clear();
    return withoutCarriageReturn(std::move(line));
  };
  while (true) {
    while (start_ < end_) {
      const char* b = buf_.data() + start_;
      std::size_t avail = end_ - start_;
      const char* nl = static_cast<const char*>(std::memchr(b, '\n', avail));
      // With "um\ndois\n" buffered, take is 2 and start_ moves by 3, past the line feed.
      std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - b) : avail;
      start_ += take + (nl != nullptr ? 1 : 0);
      if (dropping_) {
        if (nl != nullptr) dropping_ = false;
        continue;
      }
      partial_.append(b, take);
      std::size_t length = partial_.size() + (nl != nullptr ? 1 : 0);
      // Tested on every piece, so an endless line is refused early. With maxLine 5, "1234\n" fits
      // and "12345\n" does not.
      if (options_.maxLine != 0 && length > options_.maxLine) {
        partial_.clear();
        // If the line feed was already consumed, the next line starts at start_ and nothing is
        // left to skip.
        dropping_ = nl == nullptr;
        return fail(Error(errLineTooLong));
      }
      if (nl != nullptr) {
        std::string line = std::move(partial_);
        partial_.clear();
        return withoutCarriageReturn(std::move(line));
      }
    }
    start_ = end_ = 0;

    if (token != nullptr) {
      auto ready = waitReadable(*token);
      if (!ready) return failed(ready.error());
      // partial_ is left alone here, so the next call resumes the line.
      if (!*ready) return fail(*token->err());
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // A non-blocking descriptor; with a token the loop waits again.
        if (token == nullptr) {
          bool fdReady, wakeReady;
          int werr = waitEither(fd_, -1, fdReady, wakeReady);
          if (werr != 0 && werr != EINTR) {
            return failed(Error::fromErrno(werr, "esperar a entrada"));
          }
        }
        continue;
      }
      return failed(Error::fromErrno(err, "ler a entrada"));
    }
    if (n == 0) {
      // Bytes that arrive after an end of input start a new line.
      dropping_ = false;
      if (partial_.empty()) return std::optional<std::string>();
      std::string line = std::move(partial_);
      partial_.clear();
      return withoutCarriageReturn(std::move(line));
    }
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace nuvra
