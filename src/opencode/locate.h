// Finding and vetting the OpenCode executable before anything is started.
//
// findOpenCode searches the PATH and a fixed list of install folders without
// running anything; installedOpenCode vets a file the user picked and
// answers its canonical path; openInstallationHelp opens OpenCode's
// installation page. All run on the calling task and keep no state, but
// for the versionMemo a caller may hand them, which remembers what
// "--version" of each file told for the rest of the run.
#ifndef NUVRA_OPENCODE_LOCATE_H_
#define NUVRA_OPENCODE_LOCATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
// An executable found on its own (on the PATH, in an install folder) that
// is not OpenCode V2. It counts as no OpenCode at all: this comes joined
// with errOpenCodeMissing, and its text names the file and why it was
// passed over, for the user.
inline constexpr ErrorId errOpenCodePassedOver{"OpenCode encontrado ignorado"};

// The first usable OpenCode executable: "opencode" on the PATH (a hit
// through a relative PATH entry does not count), then
// ~/.opencode/bin/opencode, ~/.local/bin/opencode and the system
// candidates. A candidate counts when it is an absolute path to a file that
// is not a folder and that the user may execute. Nothing is run. On failure
// the error of the PATH lookup; callers only test that there is one.
Result<std::string> findOpenCode(const openCodeOptions& options = {});

// What "--version" of an executable told.
struct openCodeVersion {
  // It ended by itself with status 0 within the version deadline, and its
  // trimmed output begins with "2.".
  bool v2 = false;
  // The first line of the trimmed output, printable ASCII only (anything
  // else shown as "?") and at most 64 bytes; possibly empty.
  std::string version;
  // When not v2, why, as the user reads it after "foi ignorado: " (the
  // version it told, or that it did not answer in time).
  std::string reason;
};

// Runs "<executable> --version" within the version deadline. The end of ctx
// is answered as ctx's own error; anything else is a verdict.
Result<openCodeVersion> readOpenCodeVersion(const CancelToken& ctx,
                                            const std::string& executable,
                                            const openCodeOptions& options);

// The verdicts of "--version" for one run of the connector, so that a file
// is run once, not before every start while OpenCode is down (up to the
// whole version deadline each time). A verdict holds while the path names
// a file (links followed) of the same size, modification time and inode;
// one entry per path. A check cut short by its token is not kept. Safe for
// concurrent use; checks of different files run side by side.
class versionMemo {
 public:
  // The verdict kept for executable, or readOpenCodeVersion's.
  Result<openCodeVersion> check(const CancelToken& ctx,
                                const std::string& executable,
                                const openCodeOptions& options);
  // How many times check ran "--version" (for tests).
  int runs() const;

 private:
  struct entry {
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::uint64_t inode = 0;
    openCodeVersion verdict;
  };
  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;
  int runs_ = 0;
};

// Vets the executable at path: an absolute path without NUL, CR or LF whose
// links all resolve (errOpenCodeMissing otherwise), whose resolved name is an
// official one in any letter case (errNotOfficialOpenCode), and whose
// "--version" output, trimmed, begins with "2." within the version deadline
// (errNotOpenCodeV2; also when it fails, exits non-zero or is too slow).
// Answers the resolved path. The version run is bound to ctx; with a memo
// its verdict is taken from, and kept in, the memo.
Result<std::string> installedOpenCode(const CancelToken& ctx,
                                      const std::string& path,
                                      const openCodeOptions& options = {},
                                      versionMemo* memo = nullptr);

// Runs "<executable> --version" within the version deadline (or takes the
// memo's verdict) and answers errNotOpenCodeV2 unless it exits with status
// 0 and its trimmed output begins with "2.". The end of ctx is answered as
// ctx's own error.
Status checkOpenCodeVersion(const CancelToken& ctx,
                            const std::string& executable,
                            const openCodeOptions& options = {},
                            versionMemo* memo = nullptr);

// The program and arguments that open OpenCode's installation page on that
// system: "/usr/bin/open <page>" on macOS; on Linux "xdg-open <page>" found on
// the PATH (none when it is not there).
struct helpCommand {
  std::string program;
  std::vector<std::string> args;
};
std::optional<helpCommand> installationHelpCommand(
    const openCodeOptions& options = {});

// Runs installationHelpCommand and waits for it to end, for ctx, or for
// the help wait, whichever comes first; an opener still running then (a
// browser in the foreground) is left to run on its own, never killed.
// Whatever happens is ignored.
void openInstallationHelp(const CancelToken& ctx,
                          const openCodeOptions& options = {});

}  // namespace nuvra

#endif  // NUVRA_OPENCODE_LOCATE_H_
