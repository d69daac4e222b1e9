#include "app/flags.h"

#include <algorithm>

namespace nuvra {
namespace {

// The boolean spellings a switch accepts after "=".
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE",
                                               "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false",
                                                "FALSE", "False"};
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  for (auto f : kFalse) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::text(std::string name, std::string* target, std::string help) {
  std::string def = target->empty() ? "" : "\"" + *target + "\"";
  flags_.push_back({std::move(name), target, std::move(help), std::move(def)});
}

void FlagSet::toggle(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), target, std::move(help),
                    *target ? "true" : ""});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<FlagSet::Outcome> FlagSet::parse(std::span<const std::string> args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // a lone "--" ends the options and is consumed
      break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("sintaxe de opção inválida: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    Flag* flag = find(body);
    if (flag == nullptr) {
      if (body == "h" || body == "help") return Outcome::kHelp;
      return fail("opção desconhecida: -" + std::string(body));
    }
    if (bool** sw = std::get_if<bool*>(&flag->target)) {
      if (!value) {
        **sw = true;
        continue;
      }
      std::optional<bool> b = parseBool(*value);
      if (!b) {
        return fail("valor inválido \"" + std::string(*value) +
                    "\" para a opção -" + flag->name);
      }
      **sw = *b;
      continue;
    }
    std::string* target = std::get<std::string*>(flag->target);
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail("a opção precisa de um valor: -" + flag->name);
      }
      value = args[++i];
    }
    *target = std::string(*value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kParsed;
}

std::string FlagSet::usage(std::string_view program) const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Uso de " + std::string(program) + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (std::holds_alternative<std::string*>(f->target)) out += " texto";
    out += "\n    \t" + f->help;
    if (!f->defaultText.empty()) out += " (padrão " + f->defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace nuvra
