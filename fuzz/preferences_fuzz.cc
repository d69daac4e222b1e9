// The preferences file: a content of at most 8192 bytes (a larger file is
// never read) decoded as loadPreferences decodes it.
//
// Properties: the texts of a decoded record are valid UTF-8; the file
// written for a record is one line of JSON ending in a line feed that
// decodes back to an equal record.
#include <optional>
#include <string>

#include "check.h"
#include "setup/preferences.h"

namespace nuvra::fuzz {
namespace {

void run(std::string_view input) {
  if (input.size() > 8192) return;
  std::optional<preferences> prefs = parsePreferences(input);
  if (!prefs) return;
  checkUtf8(prefs->Project);
  checkUtf8(prefs->OpenCode);

  std::string file = preferencesText(*prefs);
  FUZZ_CHECK(file.ends_with('\n'));
  std::string_view json = std::string_view(file).substr(0, file.size() - 1);
  checkWritten(json);
  std::optional<preferences> back = parsePreferences(file);
  FUZZ_CHECK(back && *back == *prefs);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
