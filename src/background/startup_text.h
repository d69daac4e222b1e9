// Text helpers shared by the two startup-file forms.
#ifndef NUVRA_BACKGROUND_STARTUP_TEXT_H_
#define NUVRA_BACKGROUND_STARTUP_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvra::startup_text {

// The code point starting at s[i] and its length in bytes. A byte that does
// not begin a well-formed UTF-8 sequence (overlong forms, surrogates and
// values above U+10FFFF included) decodes as U+FFFD of length 1.
struct rune {
  char32_t cp;
  std::size_t len;
};
rune decode(std::string_view s, std::size_t i);

// Appends cp in UTF-8.
void append(std::string& out, char32_t cp);

inline constexpr char32_t kReplacement = 0xFFFD;

}  // namespace nuvra::startup_text

#endif  // NUVRA_BACKGROUND_STARTUP_TEXT_H_
