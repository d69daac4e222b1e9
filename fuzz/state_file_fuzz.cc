// The state file: a content of at most kStateFileMax bytes (a larger file
// is refused unread) checked as loadEnrollment checks it.
//
// Properties: accepted credentials have an id of 32 lower-case hex digits
// and a secret of 43 URL-safe base64 characters; the file saved for them
// is accepted again with the same credentials.
#include <string>

#include "central/state_file.h"
#include "check.h"

namespace nuvra::fuzz {
namespace {

bool allIn(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

void run(std::string_view input) {
  if (input.size() > static_cast<size_t>(kStateFileMax)) return;
  auto device = parseEnrollment(input);
  if (!device) {
    FUZZ_CHECK(device.error().is(errStateInvalid));
    return;
  }
  FUZZ_CHECK(device->ID.size() == 32 && allIn(device->ID, "0123456789abcdef"));
  FUZZ_CHECK(device->Secret.size() == 43 &&
             allIn(device->Secret,
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                   "0123456789_-"));

  std::string saved = encodeEnrollment(*device) + "\n";
  FUZZ_CHECK(saved.size() <= static_cast<size_t>(kStateFileMax));
  auto back = parseEnrollment(saved);
  FUZZ_CHECK(back && back->ID == device->ID && back->Secret == device->Secret);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
