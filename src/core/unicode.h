// Unicode on UTF-8 text: decoding, white space, printability, case folding.
//
// Text is taken as bytes; a byte that does not start a valid UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included) reads
// as U+FFFD and is one character of width 1. Categories and case mappings
// come from utf8proc. Pure functions, safe on any thread.
#ifndef NUVRA_CORE_UNICODE_H_
#define NUVRA_CORE_UNICODE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvra {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 0 only at the end of the text
};

// The character that starts at pos: {U+FFFD, 1} on an invalid byte,
// {U+FFFD, 0} when pos is at or past the end.
DecodedRune decodeRune(std::string_view text, std::size_t pos);

// Appends r in UTF-8; a surrogate or a value past U+10FFFF appends U+FFFD.
void appendRune(std::string& out, char32_t r);

bool validUtf8(std::string_view text);

// Unicode White_Space, as Go's unicode.IsSpace.
bool isSpace(char32_t r);
// text without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// The number of characters; each invalid byte counts as one.
std::size_t runeCount(std::string_view text);

// A letter, mark, number, punctuation or symbol, or the ASCII space.
bool isPrintable(char32_t r);
// Every character of text is printable (invalid bytes are U+FFFD, a symbol).
bool allPrintable(std::string_view text);

// The representative of r's simple case-folding class: characters that
// fold together (k, K and the Kelvin sign) have the same one.
char32_t foldRune(char32_t r);
// text with every character replaced by foldRune (invalid bytes by U+FFFD).
std::string foldCase(std::string_view text);
// Equal under simple case folding, as Go's strings.EqualFold.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace nuvra

#endif  // NUVRA_CORE_UNICODE_H_
