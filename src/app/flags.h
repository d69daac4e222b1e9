// Command-line parsing in the single-dash style.
//
// Options take one or two dashes. A text option takes its value after "=" or
// as the next argument; a switch is on when named alone or with "=true", off
// with "=false". Parsing stops at the first argument that is not an option
// (a lone "-" included) or after a lone "--"; the rest is left alone.
// "-h" and "-help" ask for the usage list unless an option has that name.
#ifndef NUVRA_APP_FLAGS_H_
#define NUVRA_APP_FLAGS_H_

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace nuvra {

class FlagSet {
 public:
  // Defines a text option; *target holds the default and receives the value.
  void text(std::string name, std::string* target, std::string help);
  // Defines a switch; *target holds the default and receives the value.
  void toggle(std::string name, bool* target, std::string help);

  enum class Outcome { kParsed, kHelp };
  // Parses args (without the program's name). An error carries the parser's
  // message for a malformed command line.
  Result<Outcome> parse(std::span<const std::string> args);

  // Every option with its help text, and its default when that is not empty
  // or off; one option per entry, in name order.
  std::string usage(std::string_view program) const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, bool*> target;
    std::string help;
    std::string defaultText;  // empty for no default shown
  };
  Flag* find(std::string_view name);

  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace nuvra

#endif  // NUVRA_APP_FLAGS_H_
