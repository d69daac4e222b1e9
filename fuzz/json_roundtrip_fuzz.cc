// The JSON reader and writer: any text parsed whole and as a first value,
// written again, decoded into the records the connector writes; and the
// text itself written as a member name and a string.
//
// Properties: written JSON is valid UTF-8 with the connector's escapes and
// always parses; a parsed value written and parsed again means the same and
// writes the same text; a whole text that parses also parses as a first
// value; a job, a model reference and credentials decoded, written and
// decoded again are equal; any bytes written as a string read back as
// themselves with each byte that is not UTF-8 as U+FFFD.
#include <utf8proc.h>

#include <string>

#include "check.h"

namespace nuvra::fuzz {
namespace {

// s with every byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD, one for each such byte.
std::string replaced(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

// A parsed value, written, parses again to the same value and the same text.
void checkRewrite(const json::Value& v) {
  std::string written = v.raw().text();
  checkWritten(written);
  json::Parser parser;
  auto again = parser.parse(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(sameValue(v, *again));
  FUZZ_CHECK(again->raw().text() == written);
}

template <typename T>
void checkRecord(const json::Value& v, json::DecodeFn<T> decode,
                 std::string (*encode)(const T&),
                 bool (*equal)(const T&, const T&)) {
  T record;
  if (!decode(v, record)) return;
  std::string written = encode(record);
  checkWritten(written);
  T back;
  FUZZ_CHECK(json::decodeText<T>(written, back, decode));
  FUZZ_CHECK(equal(record, back));
}

bool sameEnrollment(const enrollment& a, const enrollment& b) {
  return a.ID == b.ID && a.Secret == b.Secret;
}
bool sameRef(const freeRef& a, const freeRef& b) { return same(a, b); }
bool sameJob(const workJob& a, const workJob& b) { return same(a, b); }

void checkString(std::string_view s) {
  json::Writer w;
  w.beginObject().key(s).value(s).endObject();
  checkWritten(w.text());
  json::Parser parser;
  auto v = parser.parse(w.text());
  FUZZ_CHECK(v && v->size() == 1);
  std::string want = replaced(s);
  for (json::Member m : v->members()) {
    FUZZ_CHECK(m.key == want);
    auto got = m.value.getString();
    FUZZ_CHECK(got && *got == want);
  }
}

void run(std::string_view input) {
  checkString(input);

  json::Parser whole;
  auto v = whole.parse(input);
  json::Parser first;
  auto f = first.parse(input, json::Mode::kFirst);
  if (v) {
    FUZZ_CHECK(f && sameValue(*v, *f));
    auto raw = json::RawValue::parse(input);
    FUZZ_CHECK(raw && raw->text() == v->raw().text());
  }
  if (!f) return;
  checkRewrite(*f);
  checkRecord<workJob>(*f, decodeWorkJob, encodeWorkJob, sameJob);
  checkRecord<freeRef>(*f, decodeFreeRef, encodeFreeRef, sameRef);
  checkRecord<enrollment>(*f, decodeEnrollment, encodeEnrollment,
                          sameEnrollment);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
