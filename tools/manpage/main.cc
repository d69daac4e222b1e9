// Writes the manual page: the prose of a template with its "@OPTIONS@"
// line replaced by the option list, made from the table that -h uses.
//   nuvra-manpage TEMPLATE OUTPUT
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/option_texts.h"

namespace {

// roff reads a leading "." or "'" as a request and "\" as an escape; a
// minus sign in an option's name is written "\-".
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string optionList() {
  std::string out;
  for (const nuvra::optionText& o : nuvra::kOptionTexts) {
    if (o.value.empty()) {
      out += ".TP\n.B \\-" + roff(o.name) + "\n";
    } else {
      out += ".TP\n.BI \\-" + roff(o.name) + " \" " + roff(o.value) + "\"\n";
    }
    std::string help(o.help);
    help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    out += roff(help) + ".\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "uso: nuvra-manpage MODELO SAÍDA\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "não foi possível ler " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream page;
  for (std::string line; std::getline(in, line);) {
    if (line == "@OPTIONS@") {
      page << optionList();
    } else {
      page << line << '\n';
    }
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::cerr << "não foi possível escrever " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
