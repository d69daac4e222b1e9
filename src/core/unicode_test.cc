#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    const char* name;
    std::string text;
    char32_t rune;
    std::size_t width;
  } cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "ç", 0xE7, 2},
      {"three bytes", "€", 0x20AC, 3},
      {"four bytes", "😀", 0x1F600, 4},
      {"real replacement char", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"lone continuation", "\x80", 0xFFFD, 1},
      {"overlong two bytes", "\xC0\xAF", 0xFFFD, 1},
      {"overlong three bytes", "\xE0\x80\xAF", 0xFFFD, 1},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
      {"truncated", "\xE2\x82", 0xFFFD, 1},
      {"bad lead byte", "\xFF", 0xFFFD, 1},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = decodeRune(c.text, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
  }
  EXPECT_EQ(decodeRune("a", 1).width, 0u);
}

TEST(UnicodeTest, AppendRuneRoundTrips) {
  for (char32_t r : {char32_t{0x41}, char32_t{0xE7}, char32_t{0x20AC},
                     char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    std::string s;
    appendRune(s, r);
    DecodedRune d = decodeRune(s, 0);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, s.size());
  }
  std::string s;
  appendRune(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
  EXPECT_TRUE(validUtf8("çã😀"));
  EXPECT_FALSE(validUtf8("ok\xFF"));
}

TEST(UnicodeTest, RuneCountCountsEachBadByte) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"64 c-cedillas", repeat("ç", 64), 64},
      {"emoji", "a😀b", 3},
      {"invalid bytes", "\xFF\xFE", 2},
      {"truncated sequence", "a\xE2\x82", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runeCount(c.text), c.count);
  }
  EXPECT_EQ(repeat("ç", 64).size(), 128u);
}

TEST(UnicodeTest, Printable) {
  struct Case {
    const char* name;
    std::string text;
    bool printable;
  } cases[] = {
      {"letters and space", "Meu computador", true},
      {"accents", "Ação São João", true},
      {"punctuation and symbols", "a-b_c.(d)+$", true},
      {"emoji", "Mac 😀", true},
      {"combining mark", "e\xCC\x81", true},
      {"invalid bytes read as U+FFFD", "pc\xFF\xFE", true},
      {"tab", "a\tb", false},
      {"no-break space", "a\u00A0b", false},
      {"ideographic space", "a\u3000b", false},
      {"line feed", "a\nb", false},
      {"zero width joiner (format)", "a\u200Db", false},
      {"delete (control)", "a\x7F", false},
      {"private use", "\uE000", false},
      {"unassigned", "\U000E0080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allPrintable(c.text), c.printable);
  }
}

TEST(UnicodeTest, TrimSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"none", "abc", "abc"},
      {"ascii spaces", "  Meu Mac \t\n", "Meu Mac"},
      {"inner space kept", " a b ", "a b"},
      {"ideographic space", "\u3000nome\u3000", "nome"},
      {"next line", "\u0085nome\u0085", "nome"},
      {"no-break and em spaces", "\u00A0\u2003nome\u202F\u205F", "nome"},
      {"only spaces", " \t\u3000 ", ""},
      {"empty", "", ""},
      {"invalid byte is not space", " \xFF ", "\xFF"},
      {"zero width space is not white space", "\u200Bx", "\u200Bx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.text), c.want);
  }
}

TEST(UnicodeTest, IsSpaceMatchesWhiteSpaceProperty) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85},
                     char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000},
                     char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029},
                     char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(isSpace(r)) << static_cast<unsigned>(r);
  }
  for (char32_t r : {U'a', char32_t{0x200B}, char32_t{0x180E}, char32_t{0x1F},
                     char32_t{0xFEFF}}) {
    EXPECT_FALSE(isSpace(r)) << static_cast<unsigned>(r);
  }
}

TEST(UnicodeTest, EqualFold) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"ascii case", "ExpiresIn", "expiresin", true},
      {"same", "id", "id", true},
      {"different", "id", "ip", false},
      {"prefix only", "secret", "secrets", false},
      {"c-cedilla", "Ç", "ç", true},
      {"accented word", "AÇÃO", "ação", true},
      {"kelvin sign and K", "K", "\u212A", true},
      {"kelvin sign and k", "k", "\u212A", true},
      {"long s", "s", "\u017F", true},
      {"final sigma", "\u03C2", "\u03A3", true},
      {"sigmas", "\u03C3", "\u03C2", true},
      {"sharp s is not ss", "ß", "ss", false},
      {"dotted capital I stands alone", "\u0130", "i", false},
      {"dotless i stands alone", "\u0131", "I", false},
      {"different letters", "ç", "c", false},
      {"empty", "", "", true},
      {"invalid bytes fold as U+FFFD", "\xFF", "\xFE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal);
  }
}

}  // namespace
}  // namespace nuvra
