// A buffered reader of lines from a descriptor.
//
// The connector makes one LineReader over standard input, and every
// terminal prompt of the run reads from it, so no typed-ahead answer is
// lost between prompts: bytes read past a line stay in the buffer for the
// next call, and a line cut short by a cancellation is kept and finished by
// the next call. Works on pipes, files and terminals.
//
// Not safe for concurrent use: one task reads at a time. The reader does
// not own the descriptor.
#ifndef NUVRA_CORE_LINE_READER_H_
#define NUVRA_CORE_LINE_READER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/owned_fd.h"

namespace nuvra {

// A line longer than LineReaderOptions::maxLine.
inline constexpr ErrorId errLineTooLong{"linha longa demais"};

struct LineReaderOptions {
  // Bytes asked of the descriptor at a time.
  std::size_t bufferSize = 4096;
  // The longest accepted line, its line feed included; 0 means no limit.
  // A longer line answers errLineTooLong and what was read of it is
  // dropped.
  std::size_t maxLine = 0;
};

class LineReader {
 public:
  explicit LineReader(int fd = 0, LineReaderOptions options = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n" and without a "\r" before it; a last
  // line without "\n" is answered as a line, and so is the part of a line
  // that came before a read failed (a hang-up, EIO). nullopt at the end of
  // input with nothing pending; the read's error when it failed with
  // nothing pending. Blocks until one of these happens.
  Result<std::optional<std::string>> readLine();
  // The same, but answers the token's error at once when the token ends
  // while waiting for input; what was already read stays buffered.
  Result<std::optional<std::string>> readLine(const CancelToken& token);

 private:
  Result<std::optional<std::string>> read(const CancelToken* token);
  // Waits until fd_ is readable or the token ended (then false).
  Result<bool> waitReadable(const CancelToken& token);

  int fd_;
  LineReaderOptions options_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string partial_;  // the start of a line whose end has not come
  bool dropping_ = false;  // skipping the rest of an over-long line
  PipeFds wake_;           // written when a token ends; made on first need
};

}  // namespace nuvra

#endif  // NUVRA_CORE_LINE_READER_H_
