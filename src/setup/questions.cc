#include "setup/questions.h"

#include <string>

#include "core/unicode.h"
#include "setup/workspace.h"

namespace nuvra {

const std::string_view kTermsText =
    "Termo de uso do Conector Nuvra\n\nAo aceitar, você autoriza criar a "
    "pasta Nuvra/Projetos no seu usuário, salvar a configuração e tentar "
    "iniciar o OpenCode instalado apenas neste computador. Depois de parear, "
    "o app pode ler o histórico do projeto compartilhado e criar conversas "
    "no PC. As respostas passam pela central Nuvra para chegar ao app. O "
    "conector não abre uma porta para a internet. Construir fica desligado "
    "até você ativá-lo separadamente. Feche o conector para parar ou remova "
    "o computador pelo app para revogar o acesso.\n\nAceitar e configurar?";

const std::string_view kBuildQuestion =
    "Ativar Construir neste PC? O OpenCode poderá editar arquivos e usar "
    "ferramentas com as permissões do seu usuário. Esta escolha será "
    "lembrada nas próximas aberturas. Se não tiver certeza, escolha Não.";

const std::string_view kProjectPrompt =
    "Cole o caminho do projeto (Enter para usar Nuvra/Projetos): ";

namespace {

std::string readAnswer(LineReader& reader) {
  auto line = reader.readLine();
  if (!line || !*line) return {};
  return std::string(trimSpace(**line));
}

std::string stripQuotes(std::string_view s) {
  std::size_t first = s.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of("\"'");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

bool acceptTerms(const CancelToken& ctx, const desktop& gui, LineReader& reader,
                 std::ostream& out) {
  if (gui.enabled()) return gui.dialog(ctx, "terms", kTermsText).ok;
  out << '\n' << kTermsText << " [s/N] " << std::flush;
  std::string answer = readAnswer(reader);
  return equalFold(answer, "s") || equalFold(answer, "sim");
}

Result<preferences> chooseProject(const CancelToken& ctx, const desktop& gui,
                                  LineReader& reader, std::ostream& out,
                                  const EnvLookup& env) {
  if (gui.enabled()) {
    dialogAnswer folder = gui.dialog(ctx, "folder", "");
    // An empty answer is no choice either: it must not turn into the
    // working folder.
    if (!folder.ok || folder.text.empty()) return preferences{};
    auto root = projectPath(folder.text, env);
    if (!root) return fail(root.error());
    preferences chosen;
    chosen.Project = *root;
    chosen.Build = gui.dialog(ctx, "confirm", kBuildQuestion).ok;
    return chosen;
  }

  out << kProjectPrompt << std::flush;
  std::string input = stripQuotes(readAnswer(reader));
  if (input.empty()) return preferences{};
  if (auto checked = projectPath(input, env); !checked) {
    return fail(checked.error());
  }
  out << kBuildQuestion << " [s/N] " << std::flush;
  bool build = equalFold(readAnswer(reader), "s");
  // The folder may have changed while the question was open.
  auto root = projectPath(input, env);
  if (!root) return fail(root.error());
  preferences chosen;
  chosen.Project = *root;
  chosen.Build = build;
  return chosen;
}

}  // namespace nuvra
