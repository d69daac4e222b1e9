// Pairing: how a new computer obtains its credentials.
//
// `pair` asks the central for a pairing code, shows it on the terminal (and,
// with dialogs, in an information dialog), and asks the central every poll
// period whether the user confirmed it in the phone app. Nothing is stored
// before the confirmation; then the id and secret issued with the code are
// saved to the state file and returned.
//
// Errors of pair: a failure of "/start" unchanged; errPairingAnswer when its
// answer fails the formats; errPairingExpired when "/poll" answers 401; the
// pairing token's errDeadline once the code's lifetime passed, or
// errCancelled when ctx was cancelled; the error of save. Other failures of
// "/poll" are retried silently.
//
// pair runs on the calling task. The code's dialog runs on a task of its
// own that shares only the pairing token; pair ends that token and waits for
// the task on every way out, so nothing of a pairing outlives the call.
#ifndef NUVRA_CENTRAL_PAIRING_H_
#define NUVRA_CENTRAL_PAIRING_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "central/client.h"
#include "central/wire.h"
#include "core/cancel.h"
#include "core/error.h"
#include "setup/dialog.h"

namespace nuvra {

// The answer of "/start" fails the id, secret or code formats, or its
// lifetime is outside 1 to 600 seconds.
inline constexpr ErrorId errPairingAnswer{"resposta de pareamento inválida"};
// "/poll" answered 401: the code expired or the machine was revoked.
inline constexpr ErrorId errPairingExpired{
    "código expirado ou revogado; execute novamente"};

// The longest code lifetime the central may give, in seconds.
inline constexpr std::int64_t kMaxPairingSeconds = 600;

struct pairOptions {
  // Time between polls; the first poll comes one period after the code is
  // shown.
  std::chrono::milliseconds pollPeriod{4000};
  // The "platform" sent to "/start"; empty: the running system's name.
  std::string platform;
  // Where the code's lines are printed; nullptr: standard output.
  std::ostream* out = nullptr;
  // Shows the code's text in an information dialog and returns when the
  // dialog closes or the token ends. Empty: `dialog` of the desktop with the
  // kind "info".
  std::function<void(const CancelToken&, const std::string&)> showInfo;
};

// The text of the code's dialog.
std::string pairingDialogText(std::string_view code);

// Pairs this computer as `name`. When gui.enabled() the code is also shown
// in a dialog. On success the state file at `state` holds the returned
// credentials.
Result<enrollment> pair(const CancelToken& ctx, const cloud& central,
                        std::string_view name, const std::string& state,
                        const desktop& gui, const pairOptions& opts = {});

}  // namespace nuvra

#endif  // NUVRA_CENTRAL_PAIRING_H_
