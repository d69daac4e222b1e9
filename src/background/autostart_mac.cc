// The macOS form of start at login: a launch agent property list.
#include <string>
#include <string_view>

#include "background/autostart.h"
#include "core/files.h"
#include "core/unicode.h"

namespace nuvra {
namespace {

bool inXmlRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string xmlText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = decodeRune(s, i);
    i += r.width;
    switch (r.rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        appendRune(out, inXmlRange(r.rune) ? r.rune : kReplacementChar);
    }
  }
  return out;
}

}  // namespace

std::string launchAgent(std::string_view path) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>dev.nuvra.connector</string>\n"
      "<key>ProgramArguments</key><array><string>";
  out += xmlText(path);
  out +=
      "</string><string>-background</string></array>\n"
      "<key>RunAtLoad</key><true/>\n"
      "</dict></plist>\n";
  return out;
}

std::string startupFile(std::string_view home) {
  return joinPath(
      {home, "Library", "LaunchAgents", "dev.nuvra.connector.plist"});
}

}  // namespace nuvra
