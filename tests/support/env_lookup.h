// An environment for code that takes its variables through an EnvLookup:
// only the names given are set.
#ifndef NUVRA_TESTS_SUPPORT_ENV_LOOKUP_H_
#define NUVRA_TESTS_SUPPORT_ENV_LOOKUP_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform.h"

namespace nuvra::testing {

inline EnvLookup envFrom(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name)
             -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_ENV_LOOKUP_H_
