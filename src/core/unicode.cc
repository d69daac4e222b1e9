#include "core/unicode.h"

#include <utf8proc.h>

namespace nuvra {

namespace {

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

}  // namespace

DecodedRune decodeRune(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {kReplacementChar, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kReplacementChar, 1};

  // The accepted range of the second byte narrows for the lead bytes whose
  // sequences would otherwise be overlong, surrogates or past U+10FFFF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (inRange(b0, 0xC2, 0xDF)) {
    need = 2;
    r = b0 & 0x1F;
  } else if (inRange(b0, 0xE0, 0xEF)) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (inRange(b0, 0xF0, 0xF4)) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  if (left < need) return kBad;
  if (!inRange(s[1], lo, hi)) return kBad;
  r = (r << 6) | (s[1] & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (!inRange(s[i], 0x80, 0xBF)) return kBad;
    r = (r << 6) | (s[i] & 0x3F);
  }
  return {r, need};
}

void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    // A real U+FFFD in the text is three bytes wide; width 1 means a bad byte.
    if (d.rune == kReplacementChar && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool isSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    DecodedRune d = decodeRune(text, start);
    if (!isSpace(d.rune)) break;
    start += d.width;
  }
  text.remove_prefix(start);
  // Walks forwards, remembering where the trailing run of spaces began, so
  // that no backwards decoding is needed.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    i += d.width;
    if (!isSpace(d.rune)) end = i;
  }
  return text.substr(0, end);
}

std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decodeRune(text, i).width;
  return n;
}

bool isPrintable(char32_t r) {
  if (r == U' ') return true;
  if (r > 0x10FFFF) return false;
  utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po,
  // Sm, Sc, Sk, So are contiguous in utf8proc's numbering.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

bool allPrintable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    if (!isPrintable(d.rune)) return false;
    i += d.width;
  }
  return true;
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= U'A' && r <= U'Z') ? r + 32 : r;
  if (r > 0x10FFFF) return r;
  // The dotted capital I and the dotless small i fold only in Turkic
  // languages; in simple case folding each stands alone.
  if (r == 0x0130 || r == 0x0131) return r;
  auto c = static_cast<utf8proc_int32_t>(r);
  // Lower case of the upper case joins every member of a simple folding
  // class: k, K and the Kelvin sign; s, S and the long s; the three sigmas.
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(c)));
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    appendRune(out, foldRune(d.rune));
    i += d.width;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = decodeRune(a, i);
    DecodedRune y = decodeRune(b, j);
    if (x.rune != y.rune && foldRune(x.rune) != foldRune(y.rune)) return false;
    i += x.width;
    j += y.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace nuvra
