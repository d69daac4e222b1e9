/*
 * Asks the set-up questions through a dialog or on the terminal and turns the answers into a bool
 * or a preferences record. Terminal questions share readAnswer, which separates an ended token
 * from input that merely ran out. The token is tested before a question is shown and again after a
 * dialog closes, because a dialog result alone cannot tell a refusal from a cancelled run.
 */
#include "setup/questions.h"

#include <string>
#include <utility>

#include "core/unicode.h"
#include "setup/workspace.h"

namespace nuvra {

// The extern declaration in the header gives these constants external linkage; const alone would
// keep them local to this file.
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

// Drops any run of either quote at both ends without asking for pairs; quotes inside stay. For
// '"/a"' the first kept index is 2 and the last 3, which leaves /a. Text made of quotes alone
// becomes empty.
std::string stripQuotes(std::string_view s) {
  std::size_t first = s.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of("\"'");
  return std::string(s.substr(first, last - first + 1));
}

// Everything else is a no, the empty answer included, as the capital N in "[s/N]" promises.
bool isYes(std::string_view answer) {
  return equalFold(answer, "s") || equalFold(answer, "sim");
}

}  // namespace

Result<std::string> readAnswer(const CancelToken& ctx, LineReader& reader) {
  // A line typed ahead does not outlive the run's end.
  if (ctx.done()) return fail(*ctx.err());
  auto line = reader.readLine(ctx);
  if (!line) {
    if (ctx.done()) return fail(*ctx.err());
    // A failure with nothing read: the answer is what was read, nothing.
    return std::string();
  }
  // The outer level, a failed read, is dealt with above. An empty inner level is the end of input
  // and counts as an empty answer.
  if (!*line) return std::string();
  return std::string(trimSpace(**line));
}

Result<bool> confirmOnTerminal(const CancelToken& ctx, LineReader& reader,
                               std::ostream& out, std::string_view question) {
  // readAnswer tests the token too, but by then the question would already be on the screen.
  if (ctx.done()) return fail(*ctx.err());
  out << '\n' << question << " [s/N] " << std::flush;
  auto answer = readAnswer(ctx, reader);
  if (!answer) return fail(std::move(answer.error()));
  return isYes(*answer);
}

Result<bool> acceptTerms(const CancelToken& ctx, const desktop& gui,
                         LineReader& reader, std::ostream& out) {
  if (!gui.enabled()) return confirmOnTerminal(ctx, reader, out, kTermsText);
  if (ctx.done()) return fail(*ctx.err());
  bool ok = gui.dialog(ctx, "terms", kTermsText).ok;
  // A dialog killed by the token's end reads as a refusal; it is none.
  if (ctx.done()) return fail(*ctx.err());
  return ok;
}

Result<preferences> chooseProject(const CancelToken& ctx, const desktop& gui,
                                  LineReader& reader, std::ostream& out,
                                  const EnvLookup& env) {
  if (ctx.done()) return fail(*ctx.err());
  if (gui.enabled()) {
    dialogAnswer folder = gui.dialog(ctx, "folder", "");
    if (ctx.done()) return fail(*ctx.err());
    // An empty answer is no choice either: it must not turn into the
    // working folder.
    if (!folder.ok || folder.text.empty()) return preferences{};
    auto root = projectPath(folder.text, env);
    if (!root) return fail(root.error());
    preferences chosen;
    chosen.Project = *root;
    // A dialog ended by the token also gives ok == false, so the token is tested before the record
    // is returned with Build off.
    chosen.Build = gui.dialog(ctx, "confirm", kBuildQuestion).ok;
    if (ctx.done()) return fail(*ctx.err());
    return chosen;
  }

  out << kProjectPrompt << std::flush;
  auto pasted = readAnswer(ctx, reader);
  if (!pasted) return fail(std::move(pasted.error()));
  std::string input = stripQuotes(*pasted);
  if (input.empty()) return preferences{};
  // Refuses a bad folder before the build question is asked. The resolved path is dropped here,
  // since it is worked out again after the answer.
  if (auto checked = projectPath(input, env); !checked) {
    return fail(checked.error());
  }
  out << kBuildQuestion << " [s/N] " << std::flush;
  auto build = readAnswer(ctx, reader);
  if (!build) return fail(std::move(build.error()));
  // The folder may have changed while the question was open.
  auto root = projectPath(input, env);
  if (!root) return fail(root.error());
  preferences chosen;
  chosen.Project = *root;
  // Stricter than isYes: "sim" is not enough here and leaves Build off.
  chosen.Build = equalFold(*build, "s");
  return chosen;
}

}  // namespace nuvra
