// The command line: readCommandLine with a fake system. The input's parts,
// split at NUL bytes, are the host name, HOME, XDG_CONFIG_HOME, the
// executable's path and then the arguments; a part the input does not reach
// is unset. Both platform forms read each input.
//
// Properties: a launch's name is 1 to 64 characters, each a letter, mark,
// number, punctuation, symbol or the ASCII space (a byte that is not UTF-8
// reads as U+FFFD, a symbol), with no space at either end; the two files lie
// in the connector's folder "Nuvra"; an early end has the status 0, 1 or 2
// and says something.
#include <utf8proc.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/command_line.h"
#include "check.h"

namespace nuvra::fuzz {
namespace {

bool printable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void checkName(std::string_view name) {
  FUZZ_CHECK(!name.empty() && name.front() != ' ' && name.back() != ' ');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  auto left = static_cast<utf8proc_ssize_t>(name.size());
  size_t characters = 0;
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    FUZZ_CHECK(printable(cp));
    p += n;
    left -= n;
    ++characters;
  }
  FUZZ_CHECK(characters >= 1 && characters <= 64);
}

void checkLaunch(const Launch& l) {
  checkName(l.name);
  FUZZ_CHECK(l.nuvraDir == "Nuvra" || l.nuvraDir.ends_with("/Nuvra"));
  FUZZ_CHECK(l.configPath == l.nuvraDir + "/preferences.json");
  FUZZ_CHECK(l.statePath == l.nuvraDir + "/connector.json");
  if (l.dir.starts_with('/')) FUZZ_CHECK(l.nuvraDir.starts_with('/'));
}

void run(std::string_view input) {
  std::vector<std::string_view> parts = splitNul(input);
  auto part = [&](size_t i) -> std::optional<std::string> {
    if (i >= parts.size()) return std::nullopt;
    return std::string(parts[i]);
  };
  std::map<std::string, std::string, std::less<>> env;
  if (auto home = part(1)) env["HOME"] = *home;
  if (auto xdg = part(2)) env["XDG_CONFIG_HOME"] = *xdg;
  env["DISPLAY"] = ":0";
  std::vector<std::string> args;
  for (size_t i = 4; i < parts.size(); ++i) args.emplace_back(parts[i]);

  for (Os os : {Os::kLinux, Os::kMac}) {
    CommandLineEnv sys;
    sys.os = os;
    sys.env = [&env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    sys.hostName = [&]() -> Result<std::string> {
      return part(0).value_or("");
    };
    sys.executablePath = [&]() -> Result<std::string> {
      auto exe = part(3);
      if (!exe || exe->empty()) return fail("desconhecido");
      return *exe;
    };
    sys.onPath = [](std::string_view p) { return p == "zenity"; };

    auto got = readCommandLine(args, sys);
    if (const Launch* l = std::get_if<Launch>(&got)) {
      checkLaunch(*l);
      continue;
    }
    const EarlyExit& e = std::get<EarlyExit>(got);
    FUZZ_CHECK(e.status == 0 || e.status == 1 || e.status == 2);
    FUZZ_CHECK(!e.out.empty() || !e.err.empty());
    if (e.status != 0) FUZZ_CHECK(e.out.empty() && !e.err.empty());
  }
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::run(nuvra::fuzz::text(data, size));
  return 0;
}
