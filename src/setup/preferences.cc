/*
 * Turns a preferences record into JSON text and back, and carries that text to and from disk.
 * Writing runs through preferencesText and reading through parsePreferences, so both sides must
 * agree on the member names. A read that goes wrong at either step, file or text, ends in the zero
 * record, while a failed write is reported to the caller.
 */
#include "setup/preferences.h"

#include <string>

#include "core/files.h"
#include "core/json.h"

namespace nuvra {
namespace {

constexpr std::int64_t kMaxPreferencesSize = 8192;

Status decodePreferences(const json::Value& v, preferences& out) {
  // Built once, on the first call. A name changed here must change in preferencesText too, or the
  // written member is not read back.
  static const json::Fields<preferences> kFields{
      {"project", &preferences::Project},
      {"build", &preferences::Build},
      {"terms", &preferences::Terms},
      {"managed", &preferences::Managed},
      {"autostart", &preferences::AutoStart},
      {"opencode", &preferences::OpenCode},
  };
  return kFields.decode(v, out);
}

}  // namespace

std::string preferencesText(const preferences& prefs) {
  json::Writer w;
  w.beginObject();
  w.member("project", prefs.Project);
  w.member("build", prefs.Build);
  w.member("terms", prefs.Terms);
  w.member("managed", prefs.Managed);
  // Asks whether an answer exists, not what it is: a stored false is still written as
  // "autostart":false.
  if (prefs.AutoStart) w.member("autostart", *prefs.AutoStart);
  if (!prefs.OpenCode.empty()) w.member("opencode", prefs.OpenCode);
  w.endObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

std::optional<preferences> parsePreferences(std::string_view text) {
  json::Parser parser;
  auto v = parser.parse(text, json::Mode::kWhole);
  // Only an object is a preferences record; a bare null would decode as
  // "nothing given" and pass for an empty file.
  if (!v || v->type() != json::Type::kObject) return std::nullopt;
  preferences out;
  if (!decodePreferences(*v, out)) return std::nullopt;
  return out;
}

preferences loadPreferences(std::string_view path) {
  auto text =
      readPrivateFile(std::string(path),
                      {.maxSize = kMaxPreferencesSize, .requirePrivate = true});
  if (!text) return {};
  return parsePreferences(*text).value_or(preferences{});
}

Status writePreferences(std::string_view path, const preferences& prefs,
                        FileOps* ops) {
  std::string text = preferencesText(prefs);
  return atomicFile(std::string(path), 0600,
                    [&](FileWriter& w) { return w.write(text); },
                    {.prefix = ".preferencias-", .ops = ops});
}

}  // namespace nuvra
