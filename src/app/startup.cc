#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "background/autostart.h"
#include "background/lock.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/process.h"
#include "opencode/locate.h"
#include "opencode/settings.h"
#include "setup/dialog.h"
#include "setup/preferences.h"
#include "setup/questions.h"
#include "setup/workspace.h"
#include "work/agent_host.h"

namespace nuvra {
namespace {

bool cancelled(const Error& e) { return e.is(errCancelled); }

// How long the installed program may take to tell its version.
constexpr auto kVersionDeadline = std::chrono::seconds(5);

// One run of the sequence: the values it derives and the ways it ends.
class Sequence {
 public:
  Sequence(const Launch& launch, startupEnv& env)
      : launch_(launch),
        env_(env),
        gui_{launch.dialogKind},
        out_(env.out != nullptr ? *env.out : std::cout),
        err_(env.err != nullptr ? *env.err : std::cerr) {}

  ~Sequence() {
    // The failure dialog of the start-up action is bound to ctx, which the
    // end of the run has cancelled.
    if (failureDialog_.joinable()) failureDialog_.join();
  }

  int go();

 private:
  // The start-up error reporter: the text on standard error and, with
  // dialogs, in a dialog that stays until the user closes it; then the
  // process ends at once with status 1. Nothing else is cleaned up and the
  // root token is not cancelled: an OpenCode server still starting with the
  // user's password runs on, so that the next run finds it ready (the lock
  // goes with the process).
  [[noreturn]] int fatal(const Error& e) {
    settleServer();
    err_ << "Nuvra: " << e.text() << '\n' << std::flush;
    if (gui_.enabled()) gui_.dialog(CancelToken(), "info", e.text());
    out_ << std::flush;
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // An orderly end: the lock (when taken) released, then stop.
  int end() {
    settleServer();
    if (unlock_) {
      auto release = std::move(unlock_);
      unlock_ = nullptr;
      release();
    }
    env_.stop();
    return 0;
  }

  // What becomes of the OpenCode server this run started, before the
  // process ends. One started with a password this run drew can serve no
  // later run, which cannot know that password; it would only hold the port
  // and turn every later run away as unauthenticated. It is stopped and
  // reaped. One started with the user's password (the environment or
  // OpenCode's settings, which the next run reads again) runs on, and the
  // next run finds it.
  void settleServer() {
    if (passwordKnown_) {
      releaseServer(work_);
    } else {
      stopServer(work_);
    }
  }

  int guided();
  // The start at login of this system, for the executable the entry found.
  autostartTarget autostart() const {
    autostartTarget target;
    target.executable = launch_.executable;
    target.services = env_.systemd;
    target.ctx = env_.ctx;
    return target;
  }
  std::optional<int> locateOpenCode(Status& started);
  std::optional<int> followInstalled();
  void startupAction();
  bool keepRunning() const;

  const Launch& launch_;
  startupEnv& env_;
  desktop gui_;
  std::ostream& out_;
  std::ostream& err_;

  preferences prefs_;
  preferences kept_;  // the stored set-up the keep-running test compares with
  bool termsAccepted_ = false;
  std::string home_;
  std::string defaultProject_;
  std::string workspace_;
  bool build_ = false;
  std::function<void()> unlock_;
  project work_;
  // The password of work_ came from the user, not drawn by this run.
  bool passwordKnown_ = false;
  std::thread failureDialog_;
};

int Sequence::go() {
  const CancelToken& ctx = env_.ctx;
  workspace_ = launch_.workspace;
  build_ = launch_.build;

  prefs_ = loadPreferences(launch_.configPath);
  // The keep-running test compares with the set-up as stored, not with the
  // managed workspace that stands in for the stored project below: a stored
  // path of the workspace that differs from today's (the home folder
  // renamed) is no change of the set-up. A background run changes nothing
  // else of it before the loop.
  kept_ = prefs_;

  // A silent start at login goes on only when everything it needs is
  // stored, and never with options that a person gives.
  if (launch_.background &&
      (!canStartInBackground(prefs_, launch_.statePath) ||
       !launch_.workspace.empty() || launch_.build || launch_.setup)) {
    return end();
  }
  if (launch_.background) {
    if (auto status = followInstalled()) return *status;
  }

  termsAccepted_ = prefs_.Terms == 1;
  if (!termsAccepted_) {
    auto accepted = acceptTerms(ctx, gui_, *env_.reader, out_);
    if (!accepted) return end();  // interrupted while asking: nothing made
    if (!*accepted) {
      out_ << kTermsDeclinedLine << '\n' << std::flush;
      return end();
    }
  }

  auto home = homeDir(processEnv);
  if (!home) return fatal(home.error());
  home_ = *home;
  auto managed = ensureManagedWorkspace(home_);
  if (!managed) return fatal(managed.error());
  defaultProject_ = *managed;

  const bool manual = !workspace_.empty() || build_;
  if (!manual) {
    if (int status = guided(); status >= 0) return status;
  } else if (!termsAccepted_) {
    // A manual start records the consent with the managed workspace, not
    // the folder and switch of its command line.
    preferences fixed;
    fixed.Project = defaultProject_;
    fixed.Terms = 1;
    fixed.Managed = true;
    if (auto st = writePreferences(launch_.configPath, fixed); !st) {
      return fatal(st.error());
    }
  }

  auto unlock = connectorLock(launch_.nuvraDir);
  if (!unlock) {
    if (!unlock.error().is(errAlreadyRunning)) return fatal(unlock.error());
    if (!launch_.background) {
      if (gui_.enabled()) {
        gui_.dialog(ctx, "info", unlock.error().text());
      } else {
        out_ << unlock.error().text() << '\n' << std::flush;
      }
    }
    return end();
  }
  unlock_ = std::move(*unlock);

  if (workspace_.empty()) {
    // Only -permitir-construir without -projeto gets here.
    err_ << kBuildWithoutProjectLine << '\n' << std::flush;
    return 1;
  }

  auto root = projectPath(workspace_);
  if (!root) return fatal(root.error());
  work_.root = *root;
  work_.build = build_;
  work_.password = localPassword(env_.openCode->options());
  passwordKnown_ = !work_.password.empty();
  work_.executable = prefs_.OpenCode;
  work_.clients = env_.openCode;
  if (!launch_.hostScript.empty()) {
    if (!isAbsPath(launch_.hostScript)) {
      return fatal(Error(errRelativeAgentScript));
    }
    work_.host = std::make_shared<agentHost>(
        launch_.hostScript, joinPath({launch_.nuvraDir, "agents"}),
        env_.agentHost);
  }

  out_ << "Projeto compartilhado: " << work_.root << '\n';
  if (build_) out_ << kBuildOnLine << '\n';
  out_ << std::flush;

  if (!launch_.background) {
    Status started = startOpenCode(ctx, work_);
    if (!started && started.error().is(errOpenCodeMissing)) {
      // An older OpenCode found on its own is no OpenCode: say which file
      // was passed over before offering to locate or install one.
      if (auto passed = started.error().textOf(errOpenCodePassedOver)) {
        err_ << "Nuvra: " << *passed << '\n' << std::flush;
      }
    }
    if (!started && started.error().is(errOpenCodeMissing) &&
        gui_.enabled()) {
      if (auto status = locateOpenCode(started)) return *status;
    }
    if (!started) {
      // Every failure but a missing OpenCode ends here through fatal, an
      // interrupt or terminate while the server comes up included.
      if (started.error().is(errOpenCodeMissing)) {
        return fatal(Error("instale o OpenCode V2 em " +
                           env_.openCode->options().docsUrl +
                           " e abra o conector de novo"));
      }
      return fatal(started.error());
    }
  }

  std::function<void()> startup;
  if (!launch_.background && !manual && prefs_.AutoStart == true) {
    startup = [this] { startupAction(); };
  }

  loopOptions loop = env_.loop;
  loop.statusPath = launch_.statusPath;
  Status ran = run(ctx, *env_.central, launch_.name, launch_.statePath, work_,
                   gui_, std::move(startup), [this] { return keepRunning(); },
                   launch_.background, loop);
  if (!ran && !cancelled(ran.error()) && !launch_.background) {
    env_.stop();
    return fatal(ran.error());
  }
  return end();
}

// A start at login from a stable copy whose program was removed ends, with
// start at login switched off; one whose program is now another version
// starts that version's stable copy and ends. Answers an exit status when
// the run ends here.
std::optional<int> Sequence::followInstalled() {
  versionLookup versionOf =
      [this](const std::string& program) -> std::optional<std::string> {
    ProcessSpec spec;
    spec.program = program;
    spec.args = {"-version"};
    spec.in = Stdio::kNull;
    spec.out = Stdio::kCapture;
    spec.err = Stdio::kNull;
    auto ran = run(spec, env_.ctx.withTimeout(kVersionDeadline));
    if (!ran || !ran->status.success()) return std::nullopt;
    return versionFromBanner(ran->out);
  };
  loginStart next =
      followInstalledProgram(launch_.executable, launch_.dir,
                             homeDir(processEnv).value_or(""),
                             systemStartupForm(), versionOf);
  switch (next.what) {
    case loginStart::action::goOn:
      return std::nullopt;
    case loginStart::action::stop:
      return end();
    case loginStart::action::runInstead:
      break;
  }
  ProcessSpec spec;
  spec.program = next.program;
  spec.args = {"-background"};
  auto other = Process::start(spec);
  // The copy that runs is better than none.
  if (!other) return std::nullopt;
  other->detach();
  return end();
}

// The guided start's questions and recording. Answers an exit status when
// the run ends here, or -1 to go on.
int Sequence::guided() {
  const CancelToken& ctx = env_.ctx;
  const std::optional<bool> previousAutoStart = prefs_.AutoStart;
  const std::string previousOpenCode = prefs_.OpenCode;

  if (launch_.setup) {
    auto chosen = chooseProject(ctx, gui_, *env_.reader, out_);
    if (!chosen) {
      if (cancelled(chosen.error())) return end();
      return fatal(chosen.error());
    }
    prefs_ = *chosen;
    prefs_.OpenCode = previousOpenCode;
  }
  if (prefs_.Managed || prefs_.Project.empty()) {
    prefs_.Project = defaultProject_;
    prefs_.Managed = true;
  }

  if (!launch_.background && (!prefs_.AutoStart || launch_.setup)) {
    bool yes;
    if (gui_.enabled()) {
      yes = gui_.dialog(ctx, "confirm", kAutostartQuestion).ok;
      if (ctx.done()) return end();
    } else {
      auto answer =
          confirmOnTerminal(ctx, *env_.reader, out_, kAutostartQuestion);
      if (!answer) return end();
      yes = *answer;
    }
    prefs_.AutoStart = yes;
    if (!yes && previousAutoStart == true) {
      if (auto st = setAutostart(launch_.dir, home_, false, autostart());
          !st) {
        return fatal(st.error());
      }
    }
  }

  if (!launch_.background &&
      (!termsAccepted_ || launch_.setup || !previousAutoStart)) {
    prefs_.Terms = 1;
    if (auto st = writePreferences(launch_.configPath, prefs_); !st) {
      return fatal(st.error());
    }
  }

  workspace_ = prefs_.Project;
  build_ = prefs_.Build;
  return -1;
}

// With dialogs, lets the user point at an installed OpenCode or open the
// installation page. Answers an exit status when the run ends here;
// otherwise `started` holds the outcome of the new start.
std::optional<int> Sequence::locateOpenCode(Status& started) {
  const CancelToken& ctx = env_.ctx;
  const openCodeOptions& options = env_.openCode->options();
  if (!gui_.dialog(ctx, "confirm", kLocateQuestion).ok) {
    if (!ctx.done()) openInstallationHelp(ctx, options);
    return end();
  }
  dialogAnswer picked = gui_.dialog(ctx, "binary", "");
  if (!picked.ok || picked.text.empty()) return end();

  auto vetted =
      installedOpenCode(ctx, picked.text, options, &env_.openCode->versions());
  if (!vetted) {
    if (cancelled(vetted.error())) return end();
    return fatal(vetted.error());
  }
  prefs_.OpenCode = *vetted;
  if (auto st = writePreferences(launch_.configPath, prefs_); !st) {
    return fatal(st.error());
  }
  work_.executable = *vetted;
  work_.endpoint.clear();
  started = startOpenCode(ctx, work_);
  return std::nullopt;
}

// Installs the start at login once the first heartbeat succeeded.
void Sequence::startupAction() {
  auto st = setAutostart(launch_.dir, home_, true, autostart());
  if (st) {
    out_ << kAutostartOnLine << '\n' << std::flush;
    return;
  }
  err_ << "Não foi possível ativar o início automático: " << st.error().text()
       << '\n'
       << std::flush;
  if (gui_.enabled() && !failureDialog_.joinable()) {
    failureDialog_ = std::thread([gui = gui_, ctx = env_.ctx] {
      gui.dialog(ctx, "info", kAutostartFailedDialog);
    });
  }
}

// A background instance stops once its stored set-up changed.
bool Sequence::keepRunning() const {
  if (!launch_.background) return true;
  preferences current = loadPreferences(launch_.configPath);
  return canStartInBackground(current, launch_.statePath) &&
         current.Project == kept_.Project && current.Build == kept_.Build &&
         current.OpenCode == kept_.OpenCode;
}

}  // namespace

int startUp(const Launch& launch, startupEnv& env) {
  Sequence sequence(launch, env);
  return sequence.go();
}

}  // namespace nuvra
