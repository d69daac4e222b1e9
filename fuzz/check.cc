/*
 * Checks texts and compares values for the fuzz targets. checkUtf8 and checkWritten end the
 * process when a property breaks, while validUtf8, same and sameValue only return a bool and leave
 * the caller to decide what a difference means. The text checks all come down to validUtf8, and
 * nothing is kept between calls.
 */
#include "check.h"

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace nuvra::fuzz {

void checkFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  // utf8proc_iterate returns the bytes it consumed or a negative error. For é (C3 A9) n is 2 and
  // left falls from 2 to 0; a lone FF gives false. Empty text passes.
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

void checkUtf8(std::string_view s) { FUZZ_CHECK(validUtf8(s)); }

void checkUtf8(const freeRef& r) {
  checkUtf8(r.ID);
  checkUtf8(r.Provider);
  checkUtf8(r.Name);
}

void checkUtf8(const workJob& j) {
  for (const std::string* s :
       {&j.Key, &j.Target, &j.ID, &j.Work, &j.SID, &j.Agent, &j.Text}) {
    checkUtf8(*s);
  }
  if (j.Model) checkUtf8(*j.Model);
}

void checkWritten(std::string_view written) {
  checkUtf8(written);
  // The unsigned type matters: as signed chars, the bytes of é would be negative and fail the test
  // against 0x20.
  for (unsigned char c : written) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string_view::npos);
}

std::vector<std::string_view> splitNul(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find('\0');
    // Pushing before the end test makes n NULs give n + 1 parts, so empty input gives one empty
    // part. The views point into the caller's buffer.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool same(const freeRef& a, const freeRef& b) {
  return a.ID == b.ID && a.Provider == b.Provider && a.Name == b.Name;
}

bool same(const workJob& a, const workJob& b) {
  // Past this line both jobs have a model or neither has, so testing a.Model covers both
  // dereferences.
  if (a.Model.has_value() != b.Model.has_value()) return false;
  if (a.Model && !same(*a.Model, *b.Model)) return false;
  return a.Key == b.Key && a.Target == b.Target && a.After == b.After &&
         a.Delivery == b.Delivery && a.ID == b.ID && a.Work == b.Work &&
         a.SID == b.SID && a.Agent == b.Agent && a.Text == b.Text;
}

namespace {

bool sameNumber(const json::Value& a, const json::Value& b) {
  auto ia = a.getInt();
  auto ib = b.getInt();
  if (ia.has_value() != ib.has_value()) return false;
  if (ia) return *ia == *ib;
  auto da = a.getDouble();
  auto db = b.getDouble();
  if (!da || !db) return false;
  // Comparing the bytes tells 0.0 from -0.0, which == would call equal.
  return std::memcmp(&*da, &*db, sizeof(double)) == 0;
}

}  // namespace

bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::kNull:
      return true;
    case json::Type::kBool:
      return *a.getBool() == *b.getBool();
    case json::Type::kNumber:
      return sameNumber(a, b);
    case json::Type::kString:
      return *a.getString() == *b.getString();
    case json::Type::kArray: {
      // The loop tests only i, so equal sizes are what keeps j in range.
      if (a.size() != b.size()) return false;
      auto ea = a.elements();
      auto eb = b.elements();
      for (auto i = ea.begin(), j = eb.begin(); i != ea.end(); ++i, ++j) {
        if (!sameValue(*i, *j)) return false;
      }
      return true;
    }
    case json::Type::kObject: {
      if (a.size() != b.size()) return false;
      auto ma = a.members();
      auto mb = b.members();
      // Members are paired by position, so the same keys in another order count as different.
      for (auto i = ma.begin(), j = mb.begin(); i != ma.end(); ++i, ++j) {
        json::Member x = *i;
        json::Member y = *j;
        if (x.key != y.key || !sameValue(x.value, y.value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace nuvra::fuzz
