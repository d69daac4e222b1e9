// The agent host's answer line: one line of the script's output, up to its
// line feed and within the line cap, as the answer to an "agent-" job.
//
// Properties: an accepted answer has the status 200, 400 or 502, and its
// data is one JSON value (or none, written as null) whose written form
// parses again to the same text; the "/result" body that carries it to the
// central parses, and its "data" is that value unchanged.
#include <optional>
#include <string>

#include "check.h"
#include "work/agent_host.h"

namespace nuvra::fuzz {
namespace {

void run(std::string_view input) {
  // The reader hands over what comes before the first line feed, and never
  // a line that with its line feed passes the cap.
  std::string_view line = input.substr(0, input.find('\n'));
  if (line.size() + 1 > agentHostOptions{}.lineCap) return;

  std::optional<jobResult> answer = parseHostAnswer(line);
  if (!answer) return;
  FUZZ_CHECK(answer->Status == 200 || answer->Status == 400 ||
             answer->Status == 502);
  std::string data = answer->Data.missing() ? "null" : answer->Data.text();
  checkWritten(data);
  auto again = json::RawValue::parse(data);
  FUZZ_CHECK(again && again->text() == data);

  json::Map body;
  body.set("data", answer->Data)
      .set("id", "0123456789abcdef0123456789abcdef")
      .set("job", "fedcba9876543210fedcba9876543210")
      .set("status", answer->Status);
  std::string sent = body.encode();
  checkWritten(sent);
  json::Parser parser;
  auto v = parser.parse(sent);
  FUZZ_CHECK(v);
  auto posted = v->member("data");
  FUZZ_CHECK(posted && posted->raw().text() == data);
  auto status = v->member("status");
  FUZZ_CHECK(status && status->getInt() && *status->getInt() == answer->Status);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
