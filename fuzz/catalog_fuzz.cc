// OpenCode's model catalogue: an answer envelope whose payload decodes as a
// list of catalogModel, the free models kept from it, the model chosen for
// a new conversation and the efforts object for the agent host.
//
// Properties: every text is valid UTF-8; the free list keeps, in catalogue
// order, only enabled, active chat models of the two OpenCode providers
// whose every price is present and zero; a choice is always one of the
// free models, and a requested model is never swapped for another; the
// written free list parses and decodes back to the same references; the
// efforts object parses as an object of lists of the known effort names.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "opencode/catalog.h"
#include "opencode/project.h"
#include "work/agent_host.h"

namespace nuvra::fuzz {
namespace {

bool isFree(const catalogModel& m) {
  if (!m.Enabled || m.Status != "active" || m.Type != "chat") return false;
  if (m.Provider != "opencode" && m.Provider != "opencode-go") return false;
  if (m.Cost.empty()) return false;
  return std::all_of(m.Cost.begin(), m.Cost.end(), [](const modelCost& c) {
    return c.Input && c.Output && *c.Input == 0 && *c.Output == 0;
  });
}

bool contains(const std::vector<freeRef>& list, const freeRef& r) {
  return std::any_of(list.begin(), list.end(),
                     [&](const freeRef& x) { return same(x, r); });
}

void checkChoice(const std::vector<freeRef>& free,
                 const std::optional<freeRef>& requested) {
  std::optional<freeRef> chosen = chooseFree(free, requested);
  if (!chosen) {
    if (requested) {
      for (const freeRef& f : free) {
        FUZZ_CHECK(f.ID != requested->ID || f.Provider != requested->Provider);
      }
    } else {
      FUZZ_CHECK(free.empty());
    }
    return;
  }
  FUZZ_CHECK(contains(free, *chosen));
  if (requested) {
    FUZZ_CHECK(chosen->ID == requested->ID &&
               chosen->Provider == requested->Provider);
  }
}

Status decodeRefs(const json::Value& v, std::vector<freeRef>& out) {
  return json::decodeList<freeRef>(v, out, decodeFreeRef);
}

void checkEfforts(const std::vector<catalogModel>& catalog) {
  std::string efforts = modelEfforts(catalog);
  if (efforts.empty()) return;
  checkWritten(efforts);
  json::Parser parser;
  auto v = parser.parse(efforts);
  FUZZ_CHECK(v && v->type() == json::Type::kObject && v->size() > 0);
  for (json::Member m : v->members()) {
    FUZZ_CHECK(m.value.type() == json::Type::kArray && m.value.size() > 0);
    for (json::Value id : m.value.elements()) {
      auto s = id.getString();
      FUZZ_CHECK(s);
      FUZZ_CHECK(*s == "low" || *s == "medium" || *s == "high" ||
                 *s == "xhigh" || *s == "max" || *s == "minimal");
    }
  }
}

void run(std::string_view input) {
  if (input.size() > kAnswerCap) return;
  std::vector<catalogModel> catalog;
  if (!decodeEnvelope(std::string(input), into(catalog, decodeCatalog))) {
    return;
  }
  for (const catalogModel& m : catalog) {
    checkUtf8(m);
    checkUtf8(m.Type);
    checkUtf8(m.Status);
    for (const modelVariant& v : m.Variants) checkUtf8(v.ID);
  }

  std::vector<freeRef> free = freeCatalog(catalog);
  size_t next = 0;  // the free list is a subsequence of the catalogue
  for (const freeRef& f : free) {
    while (next < catalog.size() &&
           !(isFree(catalog[next]) && same(catalog[next], f))) {
      ++next;
    }
    FUZZ_CHECK(next < catalog.size());
    ++next;
  }
  FUZZ_CHECK(free.size() == static_cast<size_t>(std::count_if(
                                catalog.begin(), catalog.end(), isFree)));

  checkChoice(free, std::nullopt);
  for (size_t i = 0; i < catalog.size() && i < 8; ++i) {
    checkChoice(free, freeRef{catalog[i].ID, catalog[i].Provider, ""});
  }
  checkChoice(free, freeRef{"mimo-v2.6-flash-free", "opencode", ""});

  std::string written = encodeFreeRefs(free);
  checkWritten(written);
  std::vector<freeRef> back;
  FUZZ_CHECK(json::decodeText<std::vector<freeRef>>(written, back, decodeRefs));
  FUZZ_CHECK(back.size() == free.size());
  for (size_t i = 0; i < back.size(); ++i) FUZZ_CHECK(same(back[i], free[i]));

  checkEfforts(catalog);
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
