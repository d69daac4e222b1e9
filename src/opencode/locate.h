// Finding and vetting the OpenCode executable before anything is started.
//
// findOpenCode searches the PATH and a fixed list of install folders without
// running anything; installedOpenCode vets a file the user picked and
// answers its canonical path; openInstallationHelp opens OpenCode's
// installation page. All run on the calling task and keep no state.
#ifndef NUVRA_OPENCODE_LOCATE_H_
#define NUVRA_OPENCODE_LOCATE_H_

#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "opencode/options.h"

namespace nuvra {

// No usable OpenCode executable on this computer. Start-up offers to locate
// or install OpenCode when it sees this identity, also when wrapped.
inline constexpr ErrorId errOpenCodeMissing{
    "OpenCode V2 não encontrado neste computador"};
// The chosen file does not carry an official OpenCode executable's name.
inline constexpr ErrorId errNotOfficialOpenCode{
    "escolha o executável oficial do OpenCode"};
// The chosen file's version is not 2.x, or it could not tell one.
inline constexpr ErrorId errNotOpenCodeV2{
    "esse executável não é o OpenCode V2"};

// The first usable OpenCode executable: "opencode" on the PATH (a hit
// through a relative PATH entry does not count), then
// ~/.opencode/bin/opencode, ~/.local/bin/opencode and the system
// candidates. A candidate counts when it is an absolute path to a file that
// is not a folder and that the user may execute. Nothing is run. On failure
// the error of the PATH lookup; callers only test that there is one.
Result<std::string> findOpenCode(const openCodeOptions& options = {});

// Vets the executable at path: an absolute path without NUL, CR or LF whose
// links all resolve (errOpenCodeMissing otherwise), whose resolved name is an
// official one in any letter case (errNotOfficialOpenCode), and whose
// "--version" output, trimmed, begins with "2." within the version deadline
// (errNotOpenCodeV2; also when it fails, exits non-zero or is too slow).
// Answers the resolved path. The version run is bound to ctx.
Result<std::string> installedOpenCode(const CancelToken& ctx,
                                      const std::string& path,
                                      const openCodeOptions& options = {});

// Runs "<executable> --version" within the version deadline and answers
// errNotOpenCodeV2 unless it exits with status 0 and its trimmed output
// begins with "2.". The end of ctx is answered as ctx's own error.
Status checkOpenCodeVersion(const CancelToken& ctx,
                            const std::string& executable,
                            const openCodeOptions& options = {});

// The program and arguments that open OpenCode's installation page on that
// system: "/usr/bin/open <page>" on macOS; on Linux "xdg-open <page>" found on
// the PATH (none when it is not there).
struct helpCommand {
  std::string program;
  std::vector<std::string> args;
};
std::optional<helpCommand> installationHelpCommand(
    const openCodeOptions& options = {});

// Runs installationHelpCommand and waits for it to end (or for ctx);
// whatever happens is ignored.
void openInstallationHelp(const CancelToken& ctx,
                          const openCodeOptions& options = {});

}  // namespace nuvra

#endif  // NUVRA_OPENCODE_LOCATE_H_
