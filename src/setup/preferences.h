// The preferences file: the set-up answers kept between runs.
//
// The file ("preferences.json" in the connector's folder) holds one compact
// JSON object followed by a line break, with the members in the order of the
// record below; "autostart" is left out while the question was never
// answered and "opencode" while it is empty. Loading never fails: a missing,
// unreadable, oversized (over 8192 bytes), linked, non-regular, group- or
// world-accessible or damaged file is the zero record. Writing replaces the
// file in one rename through a ".preferencias-" temporary file in the same
// folder, created 0600 (the folder 0700 when created), and leaves no
// temporary file behind on any way out; a successful write also removes the
// ".preferencias-" files that killed writes left there (atomicFile).
#ifndef NUVRA_SETUP_PREFERENCES_H_
#define NUVRA_SETUP_PREFERENCES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"

namespace nuvra {

// The zero record stands for no preferences at all. A plain value.
struct preferences {
  // Canonical path of the shared project; empty when none is stored.
  std::string Project;
  // OpenCode may use tools that change files.
  bool Build = false;
  // 1 when the terms of use were accepted; anything else means not.
  std::int64_t Terms = 0;
  // The project is the managed workspace "Nuvra/Projetos".
  bool Managed = false;
  // nullopt: the start-at-login question was never answered.
  std::optional<bool> AutoStart;
  // The OpenCode executable the user located; empty when none.
  std::string OpenCode;

  bool operator==(const preferences&) const = default;
};

// The exact bytes of the file that holds `prefs`.
std::string preferencesText(const preferences& prefs);

// The record decoded from a file's content; nullopt when the content is not
// exactly one JSON object of the right member types (trailing white space
// allowed).
std::optional<preferences> parsePreferences(std::string_view text);

preferences loadPreferences(std::string_view path);
// ops: nullptr for the real system calls; tests pass failing ones.
Status writePreferences(std::string_view path, const preferences& prefs,
                        FileOps* ops = nullptr);

}  // namespace nuvra

#endif  // NUVRA_SETUP_PREFERENCES_H_
