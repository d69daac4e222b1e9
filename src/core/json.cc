#include "core/json.h"

#include <simdjson.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace nuvra::json {

namespace {

// The values are read straight from simdjson's DOM tape, whose layout is
// stable and documented (doc/tape.md): one 64-bit word per value, the type
// in the top byte; numbers take a second word; an array or object start
// holds the index just past its matching end in its low 32 bits; a string
// holds an offset into the string buffer, where a 32-bit length precedes
// the bytes. Reading the tape ourselves lets a Value be a plain index, and
// lets a raw value find its text by its tape position.
constexpr uint64_t kPayloadMask = 0x00FFFFFFFFFFFFFFULL;

// simdjson takes at most 4 GiB less one; our callers cap far below that.
constexpr size_t kMaxText = 0xFFFFFFFFULL - 64;

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of a "\uXXXX" escape at p (p[0] is the backslash), or -1.
int escapeUnit(const unsigned char* p, size_t n) {
  if (n < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  if (!isHex(p[2]) || !isHex(p[3]) || !isHex(p[4]) || !isHex(p[5])) return -1;
  return (hexVal(p[2]) << 12) | (hexVal(p[3]) << 8) | (hexVal(p[4]) << 4) |
         hexVal(p[5]);
}

// Length of the valid UTF-8 sequence at p, or 0 when the byte at p does not
// start one (the same rules as Go's utf8.DecodeRune: no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t utf8Width(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Bytes that need no attention inside or outside a string while the text
// is rewritten: ASCII other than the quote and the backslash.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Appends s to out, replacing each byte that is not valid UTF-8 with U+FFFD
// and each \u escape of a lone surrogate inside a string with \ufffd, the
// way Go's decoder reads them. Outside strings nothing becomes valid that
// was not: a replaced byte is still no JSON token there.
void rewrite(const unsigned char* s, size_t n, std::string& out) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  bool inString = false;
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t i) {
    out.append(reinterpret_cast<const char*>(s) + run, i - run);
  };
  size_t i = 0;
  while (i < n) {
    while (i < n && kPlain.plain[s[i]]) ++i;
    if (i >= n) break;
    unsigned char c = s[i];
    if (c == '"') {
      inString = !inString;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (!inString) {
        ++i;
        continue;
      }
      int unit = escapeUnit(s + i, n - i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        if (unit <= 0xDBFF) {
          int low = escapeUnit(s + i + 6, n - i - 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        flush(i);
        out += "\\ufffd";
        i += 6;
        run = i;
        continue;
      }
      if (unit >= 0) {
        i += 6;
      } else {
        // Another escape (or a broken one, which the parser refuses): the
        // backslash and the ASCII character it escapes.
        i += (i + 1 < n && s[i + 1] < 0x80) ? 2 : 1;
      }
      continue;
    }
    size_t w = utf8Width(s + i, n - i);
    if (w != 0) {
      i += w;
      continue;
    }
    flush(i);
    out.append(kReplacement, 3);
    run = ++i;
  }
  flush(std::min(i, n));
}

constexpr size_t kIncomplete = std::numeric_limits<size_t>::max();

// End (one past the closing quote) of the string whose opening quote is at
// s[i]; kIncomplete when the text ends first.
size_t stringEnd(const char* s, size_t i, size_t n) {
  size_t p = i + 1;
  while (p < n) {
    const void* q = std::memchr(s + p, '"', n - p);
    if (q == nullptr) return kIncomplete;
    size_t k = static_cast<size_t>(static_cast<const char*>(q) - s);
    size_t bs = 0;
    while (k - bs > i + 1 && s[k - bs - 1] == '\\') ++bs;
    if (bs % 2 == 0) return k + 1;
    p = k + 1;
  }
  return kIncomplete;
}

// End of a number that starts at s[i], by the JSON grammar: what the grammar
// does not take ends it.
size_t numberEnd(const char* s, size_t i, size_t n) {
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  size_t p = i;
  if (p < n && s[p] == '-') ++p;
  if (p < n && s[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  if (p < n && s[p] == '.' && digit(p + 1)) {
    ++p;
    while (digit(p)) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    size_t q = p + 1;
    if (q < n && (s[q] == '+' || s[q] == '-')) ++q;
    if (digit(q)) {
      p = q;
      while (digit(p)) ++p;
    }
  }
  return p;
}

// End of the value that starts at s[i] (no white space before it), found by
// its brackets and strings alone; kIncomplete when the text ends first. The
// parser validates the span afterwards.
size_t valueEnd(const char* s, size_t i, size_t n) {
  if (i >= n) return kIncomplete;
  char c = s[i];
  if (c == '"') return stringEnd(s, i, n);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    size_t p = i;
    while (p < n) {
      char d = s[p];
      if (d == '"') {
        size_t e = stringEnd(s, p, n);
        if (e == kIncomplete) return kIncomplete;
        p = e;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return kIncomplete;
  }
  auto literal = [&](std::string_view word) {
    return n - i >= word.size() ? i + word.size() : kIncomplete;
  };
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  size_t e = numberEnd(s, i, n);
  return e == i ? i + 1 : e;  // a stray byte: let the parser refuse it
}

Error syntaxError(simdjson::error_code code) {
  return Error(errSyntax, std::string("json inválido: ") +
                              simdjson::error_message(code));
}

}  // namespace

namespace detail {

struct Doc {
  const uint64_t* tape = nullptr;
  const uint8_t* strings = nullptr;
  // The text as parsed (after any U+FFFD rewrite), for raw values.
  const char* text = nullptr;
  size_t textLen = 0;
  size_t tapeLen = 0;
  // Text offset of each value's first byte, and of each closing bracket,
  // by tape index; built on the first raw value asked for.
  mutable std::vector<uint32_t> starts;
  mutable bool startsBuilt = false;

  char type(uint32_t i) const { return static_cast<char>(tape[i] >> 56); }
  uint64_t payload(uint32_t i) const { return tape[i] & kPayloadMask; }
  uint32_t after(uint32_t i) const {
    switch (type(i)) {
      case '{':
      case '[':
        return static_cast<uint32_t>(payload(i));
      case 'l':
      case 'u':
      case 'd':
        return i + 2;
      default:
        return i + 1;
    }
  }
  std::string_view str(uint32_t i) const {
    const uint8_t* p = strings + payload(i);
    uint32_t len;
    std::memcpy(&len, p, sizeof len);
    return {reinterpret_cast<const char*>(p + sizeof len), len};
  }
  uint64_t word(uint32_t i) const { return tape[i]; }

  void buildStarts() const;
};

// Walks the text in step with the tape's layout and notes where each value
// starts. The text is valid JSON here, so the walk needs no checks.
void Doc::buildStarts() const {
  starts.assign(tapeLen, 0);
  std::vector<char> stack;
  bool expectKey = false;
  uint32_t idx = 1;
  size_t p = 0;
  const char* s = text;
  size_t n = textLen;
  while (p < n) {
    char c = s[p];
    if (isSpace(static_cast<unsigned char>(c)) || c == ':') {
      ++p;
      continue;
    }
    if (c == ',') {
      expectKey = !stack.empty() && stack.back() == '{';
      ++p;
      continue;
    }
    bool scalar = true;
    switch (c) {
      case '{':
      case '[':
        starts[idx++] = static_cast<uint32_t>(p);
        stack.push_back(c);
        expectKey = c == '{';
        ++p;
        scalar = false;
        break;
      case '}':
      case ']':
        starts[idx++] = static_cast<uint32_t>(p);
        stack.pop_back();
        ++p;
        break;
      case '"':
        if (expectKey && !stack.empty() && stack.back() == '{') {
          expectKey = false;
          scalar = false;
        } else {
          starts[idx] = static_cast<uint32_t>(p);
        }
        ++idx;
        p = stringEnd(s, p, n);
        break;
      case 't':
      case 'n':
        starts[idx++] = static_cast<uint32_t>(p);
        p += 4;
        break;
      case 'f':
        starts[idx++] = static_cast<uint32_t>(p);
        p += 5;
        break;
      default:
        starts[idx] = static_cast<uint32_t>(p);
        idx += 2;
        p = numberEnd(s, p, n);
        break;
    }
    if (scalar && stack.empty()) break;
  }
  assert(idx + 1 == tapeLen && "tape layout differs from the text walk");
  startsBuilt = true;
}

std::string foldName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    assert(static_cast<unsigned char>(c) < 0x80 && "field names are ASCII");
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Compares a key from the document with an ASCII name already folded to
// upper case, folding the key as Go's encoding/json does: ASCII letters to
// upper case, and the four non-ASCII letters whose simple folding reaches
// ASCII (U+0130 and U+0131 to "I", U+017F to "S", U+212A to "K").
bool foldEquals(std::string_view key, std::string_view folded) {
  size_t i = 0, j = 0;
  while (i < key.size()) {
    if (j >= folded.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = folded[j];
    if (c < 0x80) {
      char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A')
                                      : static_cast<char>(c);
      if (u != want) return false;
      ++i;
      ++j;
      continue;
    }
    std::string_view rest = key.substr(i);
    char u = 0;
    size_t w = 0;
    if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {
      u = 'I';
      w = 2;
    } else if (rest.starts_with("\xC5\xBF")) {
      u = 'S';
      w = 2;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      u = 'K';
      w = 3;
    } else {
      return false;
    }
    if (u != want) return false;
    i += w;
    ++j;
  }
  return j == folded.size();
}

}  // namespace

int matchName(std::string_view key, const std::vector<std::string_view>& names,
              const std::vector<std::string>& folded) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < folded.size(); ++i)
    if (foldEquals(key, folded[i])) return static_cast<int>(i);
  return -1;
}

namespace {
const char* typeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "booleano";
    case Type::kNumber:
      return "número";
    case Type::kString:
      return "texto";
    case Type::kArray:
      return "lista";
    case Type::kObject:
      return "objeto";
  }
  return "?";
}
}  // namespace

Status typeError(const Value& v, const char* want) {
  return fail(Error(errType, std::string("valor json de tipo errado: ") +
                                 typeName(v.type()) + " em vez de " + want));
}

Status memberError(std::string_view name, Error inner) {
  return fail(Error::wrap(std::string(name), std::move(inner)));
}

Status lengthError(std::size_t most) {
  return fail(Error(errType, "lista json com mais de " + std::to_string(most) +
                                 " elementos"));
}

bool isObject(const Value& v) { return v.type() == Type::kObject; }

}  // namespace detail

// --- Value ------------------------------------------------------------------

Type Value::type() const {
  if (doc_ == nullptr) return Type::kNull;
  switch (doc_->type(index_)) {
    case '{':
      return Type::kObject;
    case '[':
      return Type::kArray;
    case '"':
      return Type::kString;
    case 'l':
    case 'u':
    case 'd':
      return Type::kNumber;
    case 't':
    case 'f':
      return Type::kBool;
    default:
      return Type::kNull;
  }
}

Result<std::string_view> Value::getString() const {
  if (type() != Type::kString)
    return std::unexpected(detail::typeError(*this, "texto").error());
  return doc_->str(index_);
}

Result<int64_t> Value::getInt() const {
  if (doc_ != nullptr && doc_->type(index_) == 'l') {
    int64_t v;
    uint64_t w = doc_->word(index_ + 1);
    std::memcpy(&v, &w, sizeof v);
    return v;
  }
  if (type() == Type::kNumber) {
    // An integer above the int64 range, or a literal with a fraction or an
    // exponent (1e2 and 100.0 included).
    return std::unexpected(Error(
        errType, "valor json de tipo errado: número fora de inteiro de 64 bits"));
  }
  return std::unexpected(detail::typeError(*this, "inteiro").error());
}

Result<double> Value::getDouble() const {
  if (doc_ != nullptr) {
    uint64_t w;
    switch (doc_->type(index_)) {
      case 'l': {
        w = doc_->word(index_ + 1);
        int64_t v;
        std::memcpy(&v, &w, sizeof v);
        return static_cast<double>(v);
      }
      case 'u':
        return static_cast<double>(doc_->word(index_ + 1));
      case 'd': {
        w = doc_->word(index_ + 1);
        double v;
        std::memcpy(&v, &w, sizeof v);
        return v;
      }
      default:
        break;
    }
  }
  return std::unexpected(detail::typeError(*this, "número").error());
}

Result<bool> Value::getBool() const {
  if (doc_ != nullptr) {
    char t = doc_->type(index_);
    if (t == 't') return true;
    if (t == 'f') return false;
  }
  return std::unexpected(detail::typeError(*this, "booleano").error());
}

std::optional<Value> Value::member(std::string_view name) const {
  if (type() != Type::kObject) return std::nullopt;
  // As a record's one field would be decoded: each member in document order
  // that matches, exactly or after folding, replaces the one before.
  std::optional<Value> found;
  std::string want = detail::foldName(name);
  for (Member m : members()) {
    if (m.key == name || detail::foldEquals(m.key, want)) found = m.value;
  }
  return found;
}

size_t Value::size() const {
  Type t = type();
  if (t != Type::kArray && t != Type::kObject) return 0;
  uint64_t count = (doc_->payload(index_) >> 32) & 0xFFFFFF;
  if (count < 0xFFFFFF) return static_cast<size_t>(count);
  // The tape saturates its count; count by hand.
  size_t k = 0;
  if (t == Type::kArray) {
    for ([[maybe_unused]] Value v : elements()) ++k;
  } else {
    for ([[maybe_unused]] Member m : members()) ++k;
  }
  return k;
}

Value::Elements Value::elements() const {
  if (type() != Type::kArray) return Elements(doc_, 0, 0);
  return Elements(doc_, index_ + 1, doc_->after(index_) - 1);
}

Value::Members Value::members() const {
  if (type() != Type::kObject) return Members(doc_, 0, 0);
  return Members(doc_, index_ + 1, doc_->after(index_) - 1);
}

Value::Elements::iterator& Value::Elements::iterator::operator++() {
  index_ = doc_->after(index_);
  return *this;
}

Member Value::Members::iterator::operator*() const {
  return Member{doc_->str(index_), Value(doc_, index_ + 1)};
}

Value::Members::iterator& Value::Members::iterator::operator++() {
  index_ = doc_->after(index_ + 1);
  return *this;
}

namespace {

// Bytes inside a string that compaction must look at.
struct CompactTable {
  bool special[256] = {};
  constexpr CompactTable() {
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) special[c] = true;
    special[0xE2] = true;  // may start U+2028 or U+2029
  }
};
constexpr CompactTable kCompact;

// Appends the valid JSON text s with white space outside strings dropped
// and the writer's escapes applied inside them ("<", ">", "&", U+2028,
// U+2029; the text holds no invalid UTF-8 and no control characters).
void appendCompact(std::string& out, const char* str, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(str);
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t i) { out.append(str + run, i - run); };
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c != '"') {
      if (isSpace(c)) {
        flush(i);
        run = i + 1;
      }
      ++i;
      continue;
    }
    // Inside a string until its closing quote.
    ++i;
    while (i < n) {
      while (i < n && !kCompact.special[s[i]]) ++i;
      if (i >= n) break;
      c = s[i];
      if (c == '"') break;
      if (c == '\\') {
        i += 2;  // the escaped character is copied with the run
        continue;
      }
      if (c == 0xE2) {
        if (i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8) {
          flush(i);
          out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
          i += 3;
          run = i;
        } else {
          ++i;
        }
        continue;
      }
      flush(i);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      run = ++i;
    }
    ++i;  // the closing quote
  }
  flush(std::min(i, n));
}

}  // namespace

RawValue Value::raw() const {
  if (doc_ == nullptr) return RawValue(std::string("null"));
  if (!doc_->startsBuilt) doc_->buildStarts();
  size_t start = doc_->starts[index_];
  size_t end;
  char t = doc_->type(index_);
  if (t == '{' || t == '[') {
    end = doc_->starts[doc_->after(index_) - 1] + 1;
  } else {
    end = valueEnd(doc_->text, start, doc_->textLen);
  }
  assert(end != kIncomplete && end <= doc_->textLen);
  std::string out;
  out.reserve(end - start);
  appendCompact(out, doc_->text + start, end - start);
  return RawValue(std::move(out));
}

// --- Parser -----------------------------------------------------------------

struct Parser::Impl {
  simdjson::dom::parser parser;
  simdjson::dom::document document;
  // The text being parsed: a copy, a rewrite, or the caller's text taken
  // over. Its spare capacity holds simdjson's padding.
  std::string text;
  detail::Doc doc;
  // simdjson's verdict on the last attempt of run().
  simdjson::error_code lastError = simdjson::SUCCESS;

  Result<Value> run(Mode mode) {
    const char* s = text.data();
    size_t n = text.size();
    doc.startsBuilt = false;
    doc.starts.clear();
    auto r = parser.parse_into_document(document, s, n, false);
    size_t len = n;
    if (r.error() != simdjson::SUCCESS && mode == Mode::kFirst &&
        r.error() != simdjson::MEMALLOC) {
      size_t i = 0;
      while (i < n && isSpace(static_cast<unsigned char>(s[i]))) ++i;
      size_t end = valueEnd(s, i, n);
      if (end == kIncomplete) {
        lastError = simdjson::SUCCESS;
        return std::unexpected(
            Error(errSyntax, "json inválido: o texto acaba antes do valor"));
      }
      if (end < n) {
        len = end;
        r = parser.parse_into_document(document, s, len, false);
      }
    }
    lastError = r.error();
    if (r.error() != simdjson::SUCCESS)
      return std::unexpected(syntaxError(r.error()));
    doc.tape = document.tape.get();
    doc.strings = document.string_buf.get();
    doc.tapeLen = static_cast<size_t>(doc.tape[0] & kPayloadMask);
    size_t i = 0;
    while (i < len && isSpace(static_cast<unsigned char>(s[i]))) ++i;
    doc.text = s + i;
    doc.textLen = len - i;
    return Value(&doc, 1);
  }

  // simdjson refuses every text that needs the U+FFFD rewrite, each with
  // one of two errors: invalid UTF-8 anywhere (UTF8_ERROR) and a \u escape
  // of a lone surrogate (STRING_ERROR). So a text is parsed as it is first,
  // and rewritten and parsed again only after one of those: a clean text
  // costs one parse and no scan of its own.
  bool needsRewrite() const {
    return lastError == simdjson::UTF8_ERROR ||
           lastError == simdjson::STRING_ERROR;
  }

  // Puts the rewrite of source into text (source must not be text).
  void rewriteFrom(std::string_view source) {
    text.clear();
    text.reserve(source.size() + source.size() / 8 +
                 simdjson::SIMDJSON_PADDING);
    rewrite(reinterpret_cast<const unsigned char*>(source.data()),
            source.size(), text);
    reservePadding(text);
  }
};

Parser::Parser() : impl_(std::make_unique<Impl>()) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

size_t Parser::padding() { return simdjson::SIMDJSON_PADDING; }

void reservePadding(std::string& text) {
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
}

Result<Value> Parser::parse(std::string_view text, Mode mode) {
  if (text.size() > kMaxText)
    return std::unexpected(Error(errSyntax, "json inválido: texto grande demais"));
  impl_->text.clear();
  impl_->text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  impl_->text.append(text.data(), text.size());
  auto v = impl_->run(mode);
  if (v || !impl_->needsRewrite()) return v;
  // The caller's text is still there: the rewrite goes into the same buffer.
  impl_->rewriteFrom(text);
  return impl_->run(mode);
}

Result<Value> Parser::parseOwned(std::string text, Mode mode) {
  if (text.size() > kMaxText)
    return std::unexpected(Error(errSyntax, "json inválido: texto grande demais"));
  impl_->text = std::move(text);
  reservePadding(impl_->text);
  auto v = impl_->run(mode);
  if (v || !impl_->needsRewrite()) return v;
  std::string original = std::move(impl_->text);
  impl_->text = std::string();
  impl_->rewriteFrom(original);
  return impl_->run(mode);
}

// --- Decoding ---------------------------------------------------------------

Status decode(const Value& v, std::string& out) {
  if (v.isNull()) return {};
  auto s = v.getString();
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(s->data(), s->size());
  return {};
}

Status decode(const Value& v, std::string_view& out) {
  if (v.isNull()) return {};
  auto s = v.getString();
  if (!s) return std::unexpected(std::move(s.error()));
  out = *s;
  return {};
}

Status decode(const Value& v, int64_t& out) {
  if (v.isNull()) return {};
  auto i = v.getInt();
  if (!i) return std::unexpected(std::move(i.error()));
  out = *i;
  return {};
}

Status decode(const Value& v, bool& out) {
  if (v.isNull()) return {};
  auto b = v.getBool();
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

Status decode(const Value& v, double& out) {
  if (v.isNull()) return {};
  auto d = v.getDouble();
  if (!d) return std::unexpected(std::move(d.error()));
  out = *d;
  return {};
}

Status decode(const Value& v, RawValue& out) {
  out = v.raw();
  return {};
}

// --- Writing ----------------------------------------------------------------

namespace {

// Bytes that appendString must look at. In a text known to be valid UTF-8
// only 0xE2 of the non-ASCII bytes matters (it may start U+2028 or U+2029);
// otherwise every non-ASCII byte is checked.
struct EscapeTable {
  bool special[256] = {};
  constexpr explicit EscapeTable(bool validUtf8) {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = !validUtf8 || c == 0xE2;
  }
};
constexpr EscapeTable kEscapeValid(true);
constexpr EscapeTable kEscapeAny(false);

}  // namespace

void appendString(std::string& out, std::string_view str) {
  static const char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  size_t n = str.size();
  // Most texts are valid UTF-8, and a vectorised check lets the loop below
  // pass over their multi-byte characters as plain bytes.
  const bool* special = simdjson::validate_utf8(str.data(), n)
                            ? kEscapeValid.special
                            : kEscapeAny.special;
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t run = 0;
  auto flush = [&](size_t i) {
    out.append(reinterpret_cast<const char*>(s) + run, i - run);
  };
  size_t i = 0;
  while (i < n) {
    while (i < n && !special[s[i]]) ++i;
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
      }
      run = ++i;
      continue;
    }
    size_t w = utf8Width(s + i, n - i);
    if (w == 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (w == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
        (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      flush(i);
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += w;
  }
  flush(n);
  out += '"';
}

Writer& Writer::beginObject() {
  sep();
  out_ += '{';
  comma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  comma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  sep();
  out_ += '[';
  comma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  sep();
  appendString(out_, k);
  out_ += ':';
  comma_ = false;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  sep();
  appendString(out_, s);
  comma_ = true;
  return *this;
}

Writer& Writer::value(const RawValue& raw) {
  sep();
  out_ += raw.missing() ? std::string_view("null") : std::string_view(raw.text());
  comma_ = true;
  return *this;
}

Writer& Writer::value(const Map& map) {
  beginObject();
  for (const auto& [k, v] : map.members_) {
    key(k);
    out_ += v;
    comma_ = true;
  }
  return endObject();
}

Writer& Writer::null() {
  sep();
  out_ += "null";
  comma_ = true;
  return *this;
}

Map& Map::set(std::string key, std::string_view s) {
  std::string v;
  appendString(v, s);
  members_[std::move(key)] = std::move(v);
  return *this;
}

Map& Map::set(std::string key, const RawValue& raw) {
  members_[std::move(key)] = raw.missing() ? std::string("null") : raw.text();
  return *this;
}

Map& Map::setNull(std::string key) {
  members_[std::move(key)] = "null";
  return *this;
}

std::string Map::encode() const {
  Writer w;
  w.value(*this);
  return w.take();
}

Result<RawValue> RawValue::parse(std::string_view text) {
  Parser p;
  auto v = p.parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->raw();
}

RawValue RawValue::fromWriter(Writer&& w) { return RawValue(w.take()); }

}  // namespace nuvra::json
