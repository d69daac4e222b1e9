/*
 * Runs one pairing, from asking for a code to storing the credentials. The answer of "/start" is
 * checked before anything is shown, and its id and secret are set aside as the pair to save and
 * return. The code's lifetime then becomes a token shared by the ticker, the polls and the
 * dialog's thread, so one expiry or cancellation stops them all.
 */
#include "central/pairing.h"

#include <iostream>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "central/state_file.h"
#include "core/json.h"
#include "core/platform.h"
#include "core/ticker.h"

namespace nuvra {
namespace {

// Both ends of the lifetime are allowed: 1 and 600 pass, 0 and 601 do not.
bool validStart(const reply& r) {
  return validID(r.ID) && validSecret(r.Secret) && validCode(r.Code) &&
         r.ExpiresIn >= 1 && r.ExpiresIn <= kMaxPairingSeconds;
}

void printCode(std::ostream& out, std::string_view code) {
  out << "\nSeu código: " << code << "\n"
      << "No app Nuvra, abra Meus computadores, informe o código e confirme "
         "o nome desta máquina.\n"
      << "O código expira em 10 minutos. Mantenha esta janela aberta.\n";
  // Flushed because pair now waits for the user, who needs the code to act.
  out.flush();
}

// Ends the pairing token and waits for the dialog's task, on every way out
// of pair: the dialog is bound to the token, so it closes and the task
// returns.
class PairingScope {
 public:
  explicit PairingScope(CancelToken token) : token_(std::move(token)) {}
  ~PairingScope() {
    token_.cancel();
    // No thread was started when dialogs are off, and joining such a thread would throw.
    if (dialog_.joinable()) dialog_.join();
  }
  PairingScope(const PairingScope&) = delete;
  PairingScope& operator=(const PairingScope&) = delete;

  const CancelToken& token() const { return token_; }
  void showDialog(
      std::function<void(const CancelToken&, const std::string&)> show,
      std::string text) {
    // The thread gets its own copy of the token and owns the text, so it refers to nothing in the
    // scope.
    dialog_ = std::thread([show = std::move(show), text = std::move(text),
                           token = token_] { show(token, text); });
  }

 private:
  CancelToken token_;
  std::thread dialog_;
};

}  // namespace

std::string pairingDialogText(std::string_view code) {
  std::string text = "Seu código: ";
  text += code;
  text +=
      "\n\nNo celular, abra Nuvra → Meus computadores e confirme o código. "
      "Ele vale por 10 minutos.";
  return text;
}

Result<enrollment> pair(const CancelToken& ctx, const cloud& central,
                        std::string_view name, const std::string& state,
                        const desktop& gui, const pairOptions& opts) {
  std::string platform =
      opts.platform.empty() ? platformName(currentOs()) : opts.platform;
  auto started =
      central.send(ctx, "/start",
                   json::Map().set("name", name).set("platform", platform), "");
  if (!started) return fail(started.error());
  if (!validStart(*started)) return fail(Error(errPairingAnswer));
  const enrollment device{started->ID, started->Secret};

  printCode(opts.out != nullptr ? *opts.out : std::cout, started->Code);

  // Derived from ctx, so it ends at the code's expiry or with the caller's cancellation, whichever
  // comes first.
  PairingScope scope(ctx.withTimeout(std::chrono::seconds(started->ExpiresIn)));
  const CancelToken& token = scope.token();

  if (gui.enabled()) {
    auto show = opts.showInfo;
    if (!show) {
      show = [gui](const CancelToken& t, const std::string& text) {
        gui.dialog(t, "info", text);
      };
    }
    scope.showDialog(std::move(show), pairingDialogText(started->Code));
  }

  // A poll that outlasts the period is followed by one at once, and the
  // missed ticks are not made up.
  Ticker ticker(opts.pollPeriod);
  for (;;) {
    // The loop's exit for expiry and cancellation: a poll cut short by the token fails below, and
    // this wait then reports why.
    if (!ticker.wait(token)) return fail(*token.err());

    auto polled = central.send(token, "/poll", json::Map().set("id", device.ID),
                               device.Secret);
    // Only the flag is read from the poll; an id or secret in its answer is ignored.
    if (polled && polled->Paired) {
      if (auto saved = save(state, device); !saved) return fail(saved.error());
      return device;
    }
    if (!polled && isRevoked(polled.error())) {
      return fail(Error(errPairingExpired));
    }
  }
}

}  // namespace nuvra
