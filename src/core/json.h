// JSON as the connector reads and writes it.
//
// Reading. A Parser turns text into a tree of Values. The whole text is
// validated before any Value is handed out (simdjson's DOM parser), so a
// decoder never sees half of a broken document. Two modes:
//   - Mode::kWhole: the text holds one value and nothing but white space
//     after it (files, agent-host lines);
//   - Mode::kFirst: only the first value of the text counts and what follows
//     it is not examined (HTTP answers read up to a cap). A value that is cut
//     off by the end of the text is an error.
// Bytes that are not valid UTF-8, and \u escapes of lone UTF-16 surrogates,
// read as U+FFFD, one for each bad byte or bad escape. The text is rewritten
// for that only when it needs it; a clean text is parsed as it is.
//
// Decoding into records follows the connector's rules for JSON it reads:
// member names match without regard to letter case (an exact match first,
// then simple case folding), a member given twice counts the later time,
// unknown members are ignored, null or absent members leave the field as it
// was (zero in a fresh record), and a value of the wrong type is an error
// (errType): 1e2 or 100.0 is not an integer, "1" is not a number, and an
// integer outside the 64-bit range is an error. A record decoder is a table:
//
//   Status decodeReply(const json::Value& v, reply& out) {
//     static const json::Fields<reply> kFields{
//         {"id", &reply::ID},
//         {"expiresIn", &reply::ExpiresIn},
//         {"job", &reply::Job, decodeWorkJob},  // std::optional<workJob>
//     };
//     return kFields.decode(v, out);
//   }
//
// Null on a std::optional or std::vector field resets it; a nested record or
// list given twice is decoded into what the first one left, member by member.
//
// Lifetimes. A Value, and every string_view it hands out, points into its
// Parser: it is valid until the next parse on that Parser or the Parser's
// end. Copy what must live longer (std::string fields, RawValue). A Parser
// keeps its buffers between parses, so reuse one for repeated reads. A Parser
// and its Values belong to one task at a time.
//
// Writing. A Writer produces compact JSON: record members in the order the
// caller writes them, maps (Map, writeMap) with their keys in ascending byte
// order. Inside strings '"' and '\' are escaped, "\n", "\r" and "\t" are
// written as such, other control characters as \u00XX (\b and \f included),
// "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028
// and \u2029, and each byte that is not valid UTF-8 as \ufffd. Writing cannot
// fail.
//
// RawValue holds one JSON value as received and passes it on unchanged but
// for compaction and the writer's escapes.
#ifndef NUVRA_CORE_JSON_H_
#define NUVRA_CORE_JSON_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace nuvra::json {

// The text is not JSON: a syntax error, an empty text, trailing text in
// whole mode, or a value cut off at the end of the text.
inline constexpr ErrorId errSyntax{"json inválido"};
// A value of the wrong type for its field, or a number out of range.
inline constexpr ErrorId errType{"valor json de tipo errado"};

enum class Mode { kWhole, kFirst };
enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

class RawValue;
class Value;

namespace detail {
struct Doc;
}  // namespace detail

struct Member;

// One value inside a parsed document. Cheap to copy. A default-constructed
// Value is null.
class Value {
 public:
  Value() = default;

  Type type() const;
  bool isNull() const { return type() == Type::kNull; }

  // Typed reads. A value of another type (null included) is an errType.
  // getInt accepts only integer literals within the int64 range; getDouble
  // accepts every number.
  Result<std::string_view> getString() const;
  Result<int64_t> getInt() const;
  Result<double> getDouble() const;
  Result<bool> getBool() const;

  // The member of an object with that name (ASCII), matched as a record's
  // field is: exactly or without regard to letter case, and of several
  // that match, the last one in the document counts, whatever its letter
  // case. None for an absent member or when this is not an object.
  std::optional<Value> member(std::string_view name) const;

  // Elements of an array or members of an object; 0 for anything else.
  size_t size() const;

  class Elements;
  class Members;
  // Iterate an array's elements or an object's members in document order
  // (empty for other types).
  Elements elements() const;
  Members members() const;

  // This value as a RawValue (compacted and escaped as the Writer escapes).
  RawValue raw() const;

 private:
  friend class Parser;
  friend struct detail::Doc;
  Value(const detail::Doc* doc, uint32_t index) : doc_(doc), index_(index) {}

  const detail::Doc* doc_ = nullptr;
  uint32_t index_ = 0;
};

struct Member {
  std::string_view key;
  Value value;
};

class Value::Elements {
 public:
  class iterator {
   public:
    Value operator*() const { return Value(doc_, index_); }
    iterator& operator++();
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    friend class Elements;
    iterator(const detail::Doc* doc, uint32_t index)
        : doc_(doc), index_(index) {}
    const detail::Doc* doc_;
    uint32_t index_;
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }

 private:
  friend class Value;
  Elements(const detail::Doc* doc, uint32_t first, uint32_t last)
      : doc_(doc), first_(first), last_(last) {}
  const detail::Doc* doc_;
  uint32_t first_, last_;
};

class Value::Members {
 public:
  class iterator {
   public:
    Member operator*() const;
    iterator& operator++();
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    friend class Members;
    iterator(const detail::Doc* doc, uint32_t index)
        : doc_(doc), index_(index) {}
    const detail::Doc* doc_;
    uint32_t index_;  // the key's position
  };
  iterator begin() const { return iterator(doc_, first_); }
  iterator end() const { return iterator(doc_, last_); }

 private:
  friend class Value;
  Members(const detail::Doc* doc, uint32_t first, uint32_t last)
      : doc_(doc), first_(first), last_(last) {}
  const detail::Doc* doc_;
  uint32_t first_, last_;
};

// A reusable parser. Not copyable; movable (Values stay valid across a move).
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // Parses text (copied into the parser's own buffer). Errors: errSyntax.
  Result<Value> parse(std::string_view text, Mode mode = Mode::kWhole);
  // The same, taking the text over: a clean text with spare capacity for
  // the parser's padding (reservePadding) is parsed without a copy.
  Result<Value> parseOwned(std::string text, Mode mode = Mode::kWhole);

  // Bytes of spare capacity that let parseOwned skip its copy.
  static size_t padding();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Capacity for text.size() plus the parser's padding, so a later parseOwned
// needs no copy. Call it once the whole text is read.
void reservePadding(std::string& text);

// --- Decoding into records -------------------------------------------------

template <typename T>
using DecodeFn = Status (*)(const Value&, T&);

// Scalars: null leaves out unchanged.
Status decode(const Value& v, std::string& out);
// A view into the parser's own copy of the string, with no copy made: valid
// only as long as the Value (see Lifetimes), for records that live no
// longer than the parse they come from.
Status decode(const Value& v, std::string_view& out);
Status decode(const Value& v, int64_t& out);
Status decode(const Value& v, bool& out);
Status decode(const Value& v, double& out);
// A raw value takes any value; null is kept as null.
Status decode(const Value& v, RawValue& out);

// Optional and list forms: null resets them.
template <typename U>
Status decode(const Value& v, std::optional<U>& out);
template <typename U>
Status decode(const Value& v, std::vector<U>& out);

// An optional record: null resets it, an object fills it (into what it holds
// already, when set).
template <typename U>
Status decodeOptional(const Value& v, std::optional<U>& out, DecodeFn<U> fn);
// What decodeList does with an array of more than `most` elements.
enum class Excess {
  kRefuse,     // an errType once `most` elements have decoded
  kKeepFirst,  // the first `most` elements; the others are not looked at
  kKeepLast,   // the last `most` elements; the others are not looked at
};

// A list of records or values: null clears it, an array fills it element by
// element (the list grows as they decode, and a list given twice is decoded
// into what the first one left); anything else is an errType. Decoding stops
// at the first element that fails, which is not kept. Of an array of more
// than `most` elements, never more than `most` are decoded; `excess` says
// which, or that such an array is refused.
template <typename U>
Status decodeList(const Value& v, std::vector<U>& out, DecodeFn<U> fn,
                  std::size_t most = SIZE_MAX,
                  Excess excess = Excess::kRefuse);

namespace detail {
// Resolves a member name against a table's names: an exact match first,
// then a match after simple case folding. -1 when nothing matches.
int matchName(std::string_view key, const std::vector<std::string_view>& names,
              const std::vector<std::string>& folded);
std::string foldName(std::string_view name);
Status typeError(const Value& v, const char* want);
Status memberError(std::string_view name, Error inner);
// A list longer than the peer was asked for.
Status lengthError(std::size_t most);
bool isObject(const Value& v);
}  // namespace detail

template <typename T>
class Fields;

// One binding of a member name to a field of T (or of a base of T). Member
// names are ASCII string literals (the table keeps views of them).
template <typename T>
class Field {
 public:
  // Scalars, optional scalars, lists of scalars, RawValue.
  template <typename M, typename B>
    requires std::derived_from<T, B> &&
             requires(const Value& v, M& m) { decode(v, m); }
  Field(std::string_view name, M B::* member) : name_(name) {
    M T::* m = member;
    apply_ = [m](const Value& v, T& out) { return decode(v, out.*m); };
  }
  // A nested record.
  template <typename U, typename B>
    requires std::derived_from<T, B>
  Field(std::string_view name, U B::* member, DecodeFn<U> fn) : name_(name) {
    U T::* m = member;
    apply_ = [m, fn](const Value& v, T& out) -> Status {
      if (v.isNull()) return {};
      return fn(v, out.*m);
    };
  }
  // An optional nested record.
  template <typename U, typename B>
    requires std::derived_from<T, B>
  Field(std::string_view name, std::optional<U> B::* member, DecodeFn<U> fn)
      : name_(name) {
    std::optional<U> T::* m = member;
    apply_ = [m, fn](const Value& v, T& out) {
      return decodeOptional(v, out.*m, fn);
    };
  }
  // A list of records.
  template <typename U, typename B>
    requires std::derived_from<T, B>
  Field(std::string_view name, std::vector<U> B::* member, DecodeFn<U> fn)
      : name_(name) {
    std::vector<U> T::* m = member;
    apply_ = [m, fn](const Value& v, T& out) {
      return decodeList(v, out.*m, fn);
    };
  }
  // Anything else: the function gets the member's value (null included).
  Field(std::string_view name, Status (*custom)(const Value&, T&))
      : name_(name), apply_(custom) {}

  std::string_view name() const { return name_; }

 private:
  friend class Fields<T>;
  std::string_view name_;
  std::function<Status(const Value&, T&)> apply_;
};

// A record's table of bindings; build it once (a static const) and decode
// with it. decode: null leaves out unchanged, an object fills the bound
// fields, anything else is an errType. Errors name the member they came
// from, and keep their identity (errType, errSyntax).
template <typename T>
class Fields {
 public:
  Fields(std::initializer_list<Field<T>> fields) : fields_(fields) {
    for (const auto& f : fields_) {
      names_.push_back(f.name_);
      folded_.push_back(detail::foldName(f.name_));
    }
  }

  Status decode(const Value& v, T& out) const {
    if (v.isNull()) return {};
    if (!detail::isObject(v)) return detail::typeError(v, "objeto");
    for (Member m : v.members()) {
      int i = detail::matchName(m.key, names_, folded_);
      if (i < 0) continue;
      auto st = fields_[static_cast<size_t>(i)].apply_(m.value, out);
      if (!st) return detail::memberError(fields_[static_cast<size_t>(i)].name_,
                                          std::move(st.error()));
    }
    return {};
  }

 private:
  std::vector<Field<T>> fields_;
  std::vector<std::string_view> names_;
  std::vector<std::string> folded_;
};

// Parses text and decodes it with fn (a fresh Parser; hold a Parser to reuse
// its buffers).
template <typename T>
Status decodeText(std::string_view text, T& out, DecodeFn<T> fn,
                  Mode mode = Mode::kWhole) {
  Parser p;
  auto v = p.parse(text, mode);
  if (!v) return std::unexpected(std::move(v.error()));
  return fn(*v, out);
}

// --- Writing ----------------------------------------------------------------

// Appends s as a quoted JSON string with the connector's escapes.
void appendString(std::string& out, std::string_view s);

class Map;

class Writer {
 public:
  Writer() = default;

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The next member's name; a value must follow.
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  template <typename B>
    requires std::same_as<B, bool>
  Writer& value(B b) {
    sep();
    out_ += b ? "true" : "false";
    comma_ = true;
    return *this;
  }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Writer& value(I i) {
    sep();
    out_ += std::to_string(i);
    comma_ = true;
    return *this;
  }
  // A missing raw value is written as null.
  Writer& value(const RawValue& raw);
  Writer& value(const Map& map);
  Writer& null();

  // key(k) then value(v).
  template <typename V>
  Writer& member(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  std::string out_;
  bool comma_ = false;
};

// Writes a map as an object with its keys in ascending order; write(w, v)
// writes one value.
template <typename V, typename Cmp, typename Alloc, typename F>
void writeMap(Writer& w, const std::map<std::string, V, Cmp, Alloc>& m,
              F&& write) {
  static_assert(std::is_same_v<Cmp, std::less<std::string>> ||
                    std::is_same_v<Cmp, std::less<>>,
                "maps are written in ascending byte order of their keys");
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    write(w, v);
  }
  w.endObject();
}

// A JSON object of mixed values built member by member, written with its
// keys in ascending order as maps are (request bodies). Setting a key again
// replaces its value.
class Map {
 public:
  Map& set(std::string key, std::string_view s);
  Map& set(std::string key, const char* s) {
    return set(std::move(key), std::string_view(s));
  }
  Map& set(std::string key, const std::string& s) {
    return set(std::move(key), std::string_view(s));
  }
  template <typename B>
    requires std::same_as<B, bool>
  Map& set(std::string key, B b) {
    members_[std::move(key)] = b ? "true" : "false";
    return *this;
  }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Map& set(std::string key, I i) {
    members_[std::move(key)] = std::to_string(i);
    return *this;
  }
  Map& set(std::string key, const RawValue& raw);
  Map& setNull(std::string key);

  bool empty() const { return members_.empty(); }
  // The compact text of the object.
  std::string encode() const;

 private:
  friend class Writer;
  std::map<std::string, std::string> members_;  // key -> written value
};

// --- Raw values -------------------------------------------------------------

class RawValue {
 public:
  // A missing value; written as null.
  RawValue() = default;

  // Validates text as one JSON value (whole mode, with the reader's U+FFFD
  // rules) and keeps it compacted and escaped. Errors: errSyntax.
  static Result<RawValue> parse(std::string_view text);
  // Takes text that a Writer produced (one complete value) as it is.
  static RawValue fromWriter(Writer&& w);

  bool missing() const { return text_.empty(); }
  // The compact text; empty when missing.
  const std::string& text() const { return text_; }

  friend bool operator==(const RawValue&, const RawValue&) = default;

 private:
  friend class Value;
  explicit RawValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// --- Template definitions ---------------------------------------------------

template <typename U>
Status decode(const Value& v, std::optional<U>& out) {
  if (v.isNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return decode(v, *out);
}

template <typename U>
Status decodeOptional(const Value& v, std::optional<U>& out, DecodeFn<U> fn) {
  if (v.isNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return fn(v, *out);
}

template <typename U>
Status decodeList(const Value& v, std::vector<U>& out, DecodeFn<U> fn,
                  std::size_t most, Excess excess) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (v.type() != Type::kArray) return detail::typeError(v, "lista");
  // Elements before the kept tail are stepped over undecoded; size() reads
  // the count from the parsed document.
  size_t skip = 0;
  if (excess == Excess::kKeepLast) {
    size_t n = v.size();
    if (n > most) skip = n - most;
  }
  // The list grows with what decodes, never to the element count first: an
  // answer of millions of small wrong elements costs one element, not room
  // for all of them.
  size_t i = 0;
  size_t at = 0;  // the element's index in the array
  for (Value e : v.elements()) {
    if (at++ < skip) continue;
    if (i == most) {
      out.resize(i);
      if (excess == Excess::kRefuse) return detail::lengthError(most);
      return {};
    }
    if (i == out.size()) out.emplace_back();
    auto st = fn(e, out[i]);
    if (!st) {
      out.resize(i);
      // Appended, not "[" + ...: GCC 12 at -O3 warns (-Wrestrict, a false
      // positive) about inserting a literal in front of a string.
      std::string where(1, '[');
      where += std::to_string(at - 1);
      where += ']';
      return detail::memberError(where, std::move(st.error()));
    }
    ++i;
  }
  out.resize(i);
  return {};
}

template <typename U>
Status decode(const Value& v, std::vector<U>& out) {
  return decodeList<U>(v, out, [](const Value& e, U& x) { return decode(e, x); });
}

}  // namespace nuvra::json

#endif  // NUVRA_CORE_JSON_H_
