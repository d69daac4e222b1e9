// OpenCode's model catalogue as the connector reads it, the free chat models
// in it, and the choice of the model for a new conversation.
//
// Pure functions of their arguments; safe on any task.
#ifndef NUVRA_OPENCODE_CATALOG_H_
#define NUVRA_OPENCODE_CATALOG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "central/wire.h"
#include "core/error.h"
#include "core/json.h"

namespace nuvra {

// One variant of a model; the agent host reads them.
struct modelVariant {
  std::string ID;  // "id"
};

// One price entry; a member that is absent or null stays absent.
struct modelCost {
  std::optional<double> Input;   // "input"
  std::optional<double> Output;  // "output"
};

// One entry of the catalogue. The reference fields come from the same
// object under "id", "providerID" and "name".
struct catalogModel : freeRef {
  std::string Type;                    // "type"
  std::string Status;                  // "status"
  std::vector<modelVariant> Variants;  // "variants"
  bool Enabled = false;                // "enabled"
  std::vector<modelCost> Cost;         // "cost"
};

Status decodeCatalogModel(const json::Value& v, catalogModel& out);
// OpenCode lists a few dozen models; a catalogue of more than this many is
// refused, so that its records cost a bounded amount of memory.
inline constexpr std::size_t kCatalogLimit = 4096;
Status decodeCatalog(const json::Value& v, std::vector<catalogModel>& out);

// The preferred free models, best first; each counts only under the
// provider "opencode".
inline constexpr std::string_view kPreferredFreeModels[] = {
    "mimo-v2.6-flash-free",
    "longcat-2.5-free",
    "hy4-flash-free",
    "deepseek-v4.1-flash-free",
};

// The references of the catalogue's usable free chat models, in catalogue
// order: enabled, status "active", type "chat", provider "opencode" or
// "opencode-go" (all compared exactly), and at least one price entry, each
// with both prices present and zero (-0 included). Never null: an empty
// list when none qualifies.
std::vector<freeRef> freeCatalog(const std::vector<catalogModel>& catalog);

// With a request: the first model with the requested ID and Provider (the
// name plays no part), or none; there is no fallback. Without one: the first
// preferred model present under "opencode", else the first model, else none.
std::optional<freeRef> chooseFree(const std::vector<freeRef>& models,
                                  const std::optional<freeRef>& requested);

// A list of references as a JSON array ("[]" when empty).
void writeFreeRefs(json::Writer& w, const std::vector<freeRef>& refs);
std::string encodeFreeRefs(const std::vector<freeRef>& refs);

}  // namespace nuvra

#endif  // NUVRA_OPENCODE_CATALOG_H_
