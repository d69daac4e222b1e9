// OpenCode's answer envelope: the body of a 200 answer as call reads it for
// a target (the first JSON value, an object, its "data" member).
//
// Properties: the payload handed on is one JSON value whose written form is
// valid and parses again to the same value, and writing it again changes
// nothing; what follows a value that decoded is never looked at.
#include <optional>
#include <string>

#include "check.h"
#include "opencode/project.h"

namespace nuvra::fuzz {
namespace {

std::optional<json::RawValue> payloadOf(std::string body) {
  std::optional<json::RawValue> payload;
  auto st = decodeEnvelope(std::move(body), [&](const json::Value& v) {
    payload = v.raw();
    return Status{};
  });
  if (!st) {
    FUZZ_CHECK(!payload);
    FUZZ_CHECK(st.error().is(json::errSyntax) || st.error().is(json::errType) ||
               st.error().is(errNoPayload));
    return std::nullopt;
  }
  FUZZ_CHECK(payload.has_value());
  return payload;
}

void run(std::string_view input) {
  if (input.size() > kAnswerCap) return;  // call refuses it unread
  std::string body(input);
  auto payload = payloadOf(body);
  if (!payload) return;

  const std::string& written = payload->text();
  checkWritten(written);
  auto again = json::RawValue::parse(written);
  FUZZ_CHECK(again && again->text() == written);

  auto longer = payloadOf(body + " " + body);
  FUZZ_CHECK(longer && longer->text() == written);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
