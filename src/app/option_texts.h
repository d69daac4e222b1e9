// The options' help texts, in one place: the usage list of -h and the
// manual page's option list are both made from this table.
#ifndef NUVRA_APP_OPTION_TEXTS_H_
#define NUVRA_APP_OPTION_TEXTS_H_

#include <string_view>

namespace nuvra {

struct optionText {
  std::string_view name;
  // The value's name in the manual page; empty for a switch.
  std::string_view value;
  std::string_view help;
};

inline constexpr optionText kOptionTexts[] = {
    {"background", "", "início de sessão sem diálogos"},
    {"configurar", "", "escolhe outro projeto e revisa as permissões"},
    {"estado", "", "mostra o estado do conector sem alterar nada"},
    {"nome", "nome", "nome que aparece na conta Nuvra"},
    {"permitir-construir", "",
     "autoriza agentes com ferramentas no OpenCode local"},
    {"projeto", "pasta", "pasta do projeto que você quer compartilhar no Dalo"},
    {"servico-agente", "caminho",
     "caminho absoluto local de host_service.py instalado"},
    {"terminal", "", "usa apenas o terminal"},
    {"verificar", "",
     "testa cada passo de que o conector depende e diz como corrigir o que "
     "falhar, sem alterar nada"},
    {"version", "", "mostra a versão"},
};

// The help text of a named option of the table; empty for another name.
constexpr std::string_view optionHelp(std::string_view name) {
  for (const optionText& o : kOptionTexts) {
    if (o.name == name) return o.help;
  }
  return {};
}

}  // namespace nuvra

#endif  // NUVRA_APP_OPTION_TEXTS_H_
