// OpenCode's settings file: a content of at most 4096 bytes decoded as
// localSettings decodes it.
//
// Properties: the password is valid UTF-8; a port that the connector would
// use gives an endpoint that loopbackURL keeps as it is.
#include <optional>
#include <string>

#include "check.h"
#include "opencode/settings.h"

namespace nuvra::fuzz {
namespace {

void run(std::string_view input) {
  if (input.size() > 4096) return;
  std::optional<serviceSettings> s = parseServiceSettings(input);
  if (!s) return;
  checkUtf8(s->Password);
  if (s->Port >= 1 && s->Port <= 65535) {
    std::string endpoint = "http://127.0.0.1:" + std::to_string(s->Port);
    FUZZ_CHECK(loopbackURL(endpoint) == endpoint);
  }
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
