// The info answer of the status probe: the body of a 200 answer (at most
// kInfoCap bytes, the first JSON value) that tells whether a ready OpenCode
// answers.
//
// Properties: a ready answer has a version of valid UTF-8 and a process id
// above 0; what follows a ready answer's value is never looked at.
#include <string>

#include "check.h"
#include "opencode/opencode.h"
#include "opencode/project.h"

namespace nuvra::fuzz {
namespace {

void run(std::string_view input) {
  std::string body(input.substr(0, kInfoCap));
  bool ready = readyInfo(body);

  json::Parser parser;
  auto v = parser.parse(body, json::Mode::kFirst);
  infoAnswer info;
  bool decoded = v && decodeInfoAnswer(*v, info);
  if (decoded) checkUtf8(info.Version);
  if (!ready) return;
  FUZZ_CHECK(decoded && !info.Version.empty() && info.PID > 0);
  FUZZ_CHECK(readyInfo(body + " " + std::string(input)));
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
