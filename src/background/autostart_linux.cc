// The Linux form of start at login: an autostart desktop entry.
#include <string>
#include <string_view>

#include "background/autostart.h"
#include "core/files.h"
#include "core/unicode.h"

namespace nuvra {
namespace {

// One argument of an Exec line. It is always quoted; inside the quotes '"',
// '`', '$' and '\' take a backslash, and '%' is doubled so that it is not a
// field code. The line is then a string value of the key file, whose own
// escapes turn each backslash into "\\" and line breaks, tabs and carriage
// returns into "\n", "\t" and "\r". A literal '$' thus ends up as "\\$".
std::string execArgument(std::string_view s) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = decodeRune(s, i);
    i += r.width;
    switch (r.rune) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += static_cast<char>(r.rune);
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        appendRune(quoted, r.rune);
    }
  }
  quoted += '"';

  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktopEntry(std::string_view path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Nuvra Connector\n"
         "Exec=" +
         execArgument(path) +
         " -background\n"
         "Terminal=false\n";
}

std::string desktopStartupFile(std::string_view config) {
  return joinPath({config, "autostart", "dev.nuvra.connector.desktop"});
}

}  // namespace nuvra
