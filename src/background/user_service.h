// Start at login through the user's systemd, beside the desktop entry.
//
// A desktop entry runs only when a graphical session starts; a computer
// used over SSH, or a session whose services the user's systemd starts,
// never runs it. When the user's systemd answers (`systemctl --user`), start
// at login also writes the user unit kUserUnitName, which runs the stable
// copy with "-background" and is enabled for the user's default target;
// switching start at login off disables and removes it. Where systemd does
// not answer (containers, other init systems, macOS) nothing is written.
// The connector's single-instance lock keeps the unit and the desktop entry
// from running two connectors.
//
// systemd stops a user's services at logout unless "linger" is on for the
// user; readUserUnit says which.
//
// Every command is bounded by userServices::timeout and by the token. The
// functions keep no state and run on the calling task.
#ifndef NUVRA_BACKGROUND_USER_SERVICE_H_
#define NUVRA_BACKGROUND_USER_SERVICE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"

namespace nuvra {

inline constexpr std::string_view kUserUnitName = "nuvra-connector.service";

// The programs that talk to the user's systemd; an empty path: not on this
// system, so systemd never answers.
struct userServices {
  std::string systemctl;
  std::string loginctl;
  std::chrono::milliseconds timeout{5000};

  // systemctl and loginctl as found on the PATH.
  static userServices fromSystem();
};

// home/.config/systemd/user/nuvra-connector.service: where the user's
// systemd reads units whatever the connector's own configuration folder is.
std::string userUnitFile(std::string_view home);

// The unit's text: the stable copy at `path` with "-background", the
// configuration folder `config` in XDG_CONFIG_HOME (so that the service
// finds the connector's files when they are not under ~/.config), restart
// after a failure only, for the user's default target. Quoted and escaped
// for systemd; errInvalidUnitPath for a control character anywhere, or a
// quote, apostrophe or backslash in `path`, which systemd refuses in an
// executable's name.
inline constexpr ErrorId errInvalidUnitPath{
    "caminho impróprio para um serviço do systemd"};
Result<std::string> userUnit(std::string_view path, std::string_view config);

// Whether `systemctl --user` answers for this user.
bool userServicesAnswer(const CancelToken& ctx, const userServices& s);

// Writes the unit (0600, replaced whole), reloads the user's systemd and
// enables the unit. The first failure is returned.
Status enableUserUnit(const CancelToken& ctx, const userServices& s,
                      std::string_view home, std::string_view config,
                      std::string_view path);

// Disables the unit when systemd answers, removes the file, and reloads.
// Without an answering systemd only the file and the link that enabling
// made in default.target.wants are removed. Nothing there is no error.
Status disableUserUnit(const CancelToken& ctx, const userServices& s,
                       std::string_view home);

struct userUnitState {
  bool answers = false;  // systemctl --user answered
  bool present = false;  // the unit file exists
  bool enabled = false;  // systemctl --user is-enabled says "enabled"
  // loginctl's Linger for this user; none when it did not answer.
  std::optional<bool> linger;
  std::string file;
};

// What the user's systemd says of the unit. Changes nothing.
userUnitState readUserUnit(const CancelToken& ctx, const userServices& s,
                           std::string_view home);

}  // namespace nuvra

#endif  // NUVRA_BACKGROUND_USER_SERVICE_H_
