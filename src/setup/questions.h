// The set-up questions of a first run and of "-configurar": consent to the
// terms of use, and the choice of the shared project with the build
// permission.
//
// With a dialog backend in `gui` (desktop::enabled) the questions are
// dialogs; otherwise they are written on the terminal (`out`, standard
// output in the program) and answered by lines of the run's one
// standard-input reader. A terminal answer is the next line (or whatever
// came before the end of input or a failed read) with white space trimmed.
//
// Every prompt and dialog ends with `ctx`: when the token ends while one
// waits (an interrupt or terminate signal cancels the run's token), or had
// ended before it began, the question answers the token's error
// (is(errCancelled) or is(errDeadline)) and writes nothing more. Declined
// terms and a cancelled or empty project choice are answers, not errors.
// Runs on the main task.
#ifndef NUVRA_SETUP_QUESTIONS_H_
#define NUVRA_SETUP_QUESTIONS_H_

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "core/line_reader.h"
#include "core/platform.h"
#include "setup/dialog.h"
#include "setup/preferences.h"

namespace nuvra {

// The terms of use, shown in the dialog and on the terminal.
extern const std::string_view kTermsText;
// The build question.
extern const std::string_view kBuildQuestion;
// The terminal's project prompt (no line break after it).
extern const std::string_view kProjectPrompt;

// The trimmed answer line (the text read so far on a failed read, "" at the
// end of input), or the token's error when ctx ends while waiting.
Result<std::string> readAnswer(const CancelToken& ctx, LineReader& reader);

// Writes "\n", question and " [s/N] " on out and reads an answer: yes for
// "s" or "sim" in any letter case; the token's error when ctx ends.
Result<bool> confirmOnTerminal(const CancelToken& ctx, LineReader& reader,
                               std::ostream& out, std::string_view question);

// True when the user accepts the terms: the dialog's accepting button, or
// "s" / "sim" in any letter case on the terminal. The token's error when
// ctx ends while the prompt waits, or ended while the dialog was open.
Result<bool> acceptTerms(const CancelToken& ctx, const desktop& gui,
                         LineReader& reader, std::ostream& out = std::cout);

// The chosen project (canonical, vetted by projectPath) and the build
// permission ("s" on the terminal, "Sim" in the dialog); every other field
// is zero. The zero record with no error: nothing was chosen, the managed
// workspace is meant. A folder that projectPath refuses is an error, and so
// is the token's when ctx ends during either prompt or dialog.
Result<preferences> chooseProject(const CancelToken& ctx, const desktop& gui,
                                  LineReader& reader,
                                  std::ostream& out = std::cout,
                                  const EnvLookup& env = processEnv);

}  // namespace nuvra

#endif  // NUVRA_SETUP_QUESTIONS_H_
