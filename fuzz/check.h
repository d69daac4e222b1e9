// What every fuzz target shares: the check that aborts on a broken
// property, an independent UTF-8 test, and the equality of the records that
// decoders fill (the records themselves define none).
//
// A target is a function LLVMFuzzerTestOneInput(data, size) that decodes
// the input as the connector would and checks properties of the outcome
// with FUZZ_CHECK. libFuzzer drives it in the fuzz build; replay_main.cc
// runs it over saved inputs in the ordinary build.
#ifndef NUVRA_FUZZ_CHECK_H_
#define NUVRA_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "central/wire.h"
#include "core/json.h"

// Aborts with the failed condition when cond is false. Unlike assert it
// holds in every build.
#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::nuvra::fuzz::checkFailed(#cond, __FILE__, __LINE__))

namespace nuvra::fuzz {

[[noreturn]] void checkFailed(const char* what, const char* file, int line);

// The input as text.
inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Valid UTF-8 by utf8proc's reading, independent of the connector's own
// decoder: no stray continuation byte, no overlong form, no surrogate,
// nothing past U+10FFFF.
bool validUtf8(std::string_view s);
// FUZZ_CHECKs validUtf8 for every text of a record.
void checkUtf8(std::string_view s);
void checkUtf8(const freeRef& r);
void checkUtf8(const workJob& j);

// Text written by the connector's JSON writer: no byte below 0x20, no "<",
// ">" or "&", no U+2028 or U+2029 (all escaped), and valid UTF-8.
void checkWritten(std::string_view written);

// The texts split at every NUL byte (n NUL bytes give n + 1 parts).
std::vector<std::string_view> splitNul(std::string_view s);

bool same(const freeRef& a, const freeRef& b);
bool same(const workJob& a, const workJob& b);

// Two parsed values mean the same: the same types, texts, numbers (integers
// by value, others bit for bit), member names in the same order.
bool sameValue(const json::Value& a, const json::Value& b);

}  // namespace nuvra::fuzz

#endif  // NUVRA_FUZZ_CHECK_H_
