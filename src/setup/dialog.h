// Desktop dialogs.
//
// Every window the connector shows is drawn by a dialog program of the
// desktop: AppleScript through osascript ("mac"), zenity or kdialog on Linux
// desktops, or PowerShell with Windows Forms ("windows"). `dialog` of
// `desktop` runs that program as a child process bound to a cancellation
// token and turns its exit status and standard output into an answer.
//
// The message never becomes part of script text: it travels as a separate
// argument, as an option value, or in the NUVRA_DIALOG environment entry.
//
// `dialog` never fails: a missing program, a refusal, a closed window or a
// cancelled token all read as no. Calls share nothing and may run on
// several tasks at once.
#ifndef NUVRA_SETUP_DIALOG_H_
#define NUVRA_SETUP_DIALOG_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/platform.h"

namespace nuvra {

// What a dialog answers: the text the dialog program printed (a picked path)
// and whether the user accepted.
struct dialogAnswer {
  std::string text;
  bool ok = false;
};

// One dialog program invocation, built without running anything.
struct dialogCommand {
  // An absolute path, or a bare name looked up on the search path.
  std::string program;
  std::vector<std::string> args;
  // "NAME=value" entries added after the connector's own environment; they
  // win over an entry of the same name.
  std::vector<std::string> env;
  // The program reads its arguments in the character type of its locale
  // (zenity and kdialog): it must get a UTF-8 one (see utf8LocaleEntry).
  bool utf8Arguments = false;
};

// The command for backend `backend` ("mac", "zenity", "kdialog", "windows")
// showing a dialog of kind `kind` ("info", "confirm", "terms", "binary",
// "folder"; anything else is shown as "info"). nullopt for any other backend.
std::optional<dialogCommand> dialogCommandFor(std::string_view backend,
                                              std::string_view kind,
                                              std::string_view message);

// The answer text of a dialog program's output: one trailing line feed
// removed, then one trailing carriage return.
std::string dialogText(std::string output);

// The entry that gives a child started with the environment `env` a UTF-8
// character type: none when the locale it would take (LC_ALL, else
// LC_CTYPE, else LANG, the first one set and not empty) is a UTF-8 locale
// of this system, which the user keeps; otherwise "C.UTF-8" under LC_ALL
// when LC_ALL is set (it overrides the others), else under LC_CTYPE, so
// that the language of the user's messages stays. Without it zenity, in a
// session without LANG, refuses every argument with an accent.
std::optional<std::pair<std::string, std::string>> utf8LocaleEntry(
    const EnvLookup& env);

// Runs `cmd` as a child bound to `ctx` with an empty standard input, its
// standard error hidden and its standard output captured; a program with
// utf8Arguments gets utf8LocaleEntry of the connector's environment. ok
// only when the program started and ended by itself with status 0.
dialogAnswer runDialog(const CancelToken& ctx, const dialogCommand& cmd);

// The dialog backend of a run. `kind` is "mac", "zenity", "kdialog",
// "windows", or anything else (empty included) for no dialogs.
struct desktop {
  std::string kind;

  // Whether this run shows dialogs: `kind` names a backend that
  // dialogCommandFor knows. The one test of it for every caller.
  bool enabled() const;

  // Shows one dialog and blocks until it closes; with no backend answers an
  // empty text and no without running anything.
  dialogAnswer dialog(const CancelToken& ctx, std::string_view kind,
                      std::string_view message) const;
};

}  // namespace nuvra

#endif  // NUVRA_SETUP_DIALOG_H_
