#include "app/loop.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "app/connection_status.h"
#include "central/state_file.h"
#include "central/wire.h"
#include "core/files.h"
#include "core/json.h"
#include "core/ticker.h"
#include "work/agent_host.h"
#include "work/dispatch.h"

namespace nuvra {
namespace {

using Clock = std::chrono::steady_clock;

// What ends with every way out of run, in this order: the window token is
// cancelled (closing the status dialog), the dialog's task is joined, and
// the agent host is closed.
class LoopScope {
 public:
  explicit LoopScope(project& work) : work_(work) {}
  ~LoopScope() {
    if (window_) window_->cancel();
    if (dialog_.joinable()) dialog_.join();
    if (work_.host) work_.host->close();
  }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

  // A window token of its own, cancelled when the dialog returns.
  const CancelToken& openWindow(
      const CancelToken& ctx,
      std::function<void(const CancelToken&, const std::string&)> show) {
    window_ = ctx.child();
    dialog_ = std::thread([show = std::move(show), token = *window_] {
      show(token, std::string(kStatusDialogText));
      token.cancel();
    });
    return *window_;
  }

 private:
  project& work_;
  std::optional<CancelToken> window_;
  std::thread dialog_;
};

// Whether OpenCode answers for the project, starting it when it does not.
// A server started here is bound to the window token and ends with the loop.
// A server the connector started that answers now has come up: it is no
// longer starting, whoever started it and however long it took.
bool openCodePresent(const CancelToken& window, project& work) {
  if (work.serviceStatus(window).ready) {
    work.starting = false;
    return true;
  }
  return startOpenCode(window, work).has_value();
}

json::Map heartbeatBody(const enrollment& id, const project& work,
                        bool present) {
  return json::Map()
      .set("id", id.ID)
      .set("opencode", present)
      .set("workspace", present)
      .set("persistentAgent", present && work.host != nullptr)
      .set("build", present && work.build);
}

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the status file in step with the connection state: written only
// when the state changes. A file that cannot be written only leaves
// -estado less to say, so its failure is not the loop's.
class StatusNote {
 public:
  explicit StatusNote(std::string path)
      : path_(std::move(path)), started_(secondsNow()) {}
  void note(std::string_view state, const std::optional<Error>& err) {
    if (path_.empty() || state == last_) return;
    last_ = state;
    (void)writeConnectionStatus(
        path_, {::getpid(), started_, last_, secondsNow(),
                err ? err->text() : std::string()});
  }

 private:
  std::string path_;
  std::int64_t started_;
  std::string last_;
};

// Deletes the state file after the central disowned the credentials.
Status forget(const std::string& statePath) { return removeFile(statePath); }

}  // namespace

Status run(const CancelToken& ctx, const cloud& central, std::string_view name,
           const std::string& statePath, project& work, const desktop& gui,
           std::function<void()> startup, std::function<bool()> keepRunning,
           bool background, const loopOptions& opts) {
  std::ostream& out = opts.out != nullptr ? *opts.out : std::cout;
  LoopScope scope(work);

  auto stored = loadEnrollment(statePath);
  if (!stored) return fail(stored.error());
  enrollment id;
  if (*stored) {
    id = **stored;
  } else {
    auto paired = pair(ctx, central, name, statePath, gui, opts.pairing);
    if (!paired) return fail(paired.error());
    id = *paired;
  }

  out << kStartedLine << '\n' << std::flush;

  const CancelToken* window = &ctx;
  if (gui.enabled()) {
    auto show = opts.showInfo;
    if (!show) {
      show = [gui](const CancelToken& t, const std::string& text) {
        gui.dialog(t, "info", text);
      };
    }
    window = &scope.openWindow(ctx, std::move(show));
  }

  Ticker ticker(opts.tick);
  StatusNote status(opts.statusPath);
  bool authorized = !background;
  bool reported = false;
  std::optional<Clock::time_point> nextHeartbeat;  // none: due at once

  for (;;) {
    std::optional<Error> roundErr;
    if (!nextHeartbeat || Clock::now() > *nextHeartbeat) {
      if (!keepRunning()) return {};
      if (!authorized) {
        auto proof = central.send(*window, "/poll",
                                  json::Map().set("id", id.ID), id.Secret);
        if ((proof && !proof->Paired) ||
            (!proof && isRevoked(proof.error()))) {
          return forget(statePath);
        }
        if (!proof) {
          // No heartbeat has happened, so the next round is a heartbeat
          // round again and asks keepRunning again; no tick is awaited.
          if (window->waitFor(opts.proofRetry)) return fail(*window->err());
          continue;
        }
      }
      bool present = openCodePresent(*window, work);
      auto beat = central.send(*window, "/heartbeat",
                               heartbeatBody(id, work, present), id.Secret);
      if (beat && present && work.host && !work.host->running()) {
        // A failure is tried again after the next good heartbeat, and on
        // demand by the next "agent-" job.
        (void)work.host->start(*window, work, id.ID);
      }
      nextHeartbeat = Clock::now() + opts.heartbeatGap;
      if (beat && startup) {
        auto once = std::move(startup);
        startup = nullptr;
        once();
      }
      authorized = true;
      if (!beat) roundErr = std::move(beat.error());
    } else {
      auto polled = central.send(*window, "/jobs",
                                 json::Map().set("id", id.ID), id.Secret);
      if (!polled) {
        roundErr = std::move(polled.error());
      } else if (polled->Job && validID(polled->Job->ID)) {
        // A job whose id is malformed is dropped: not run, not answered.
        const workJob& job = *polled->Job;
        CancelToken deadline = window->withTimeout(opts.jobDeadline);
        jobResult result = execute(deadline, work, job, id.ID);
        deadline.cancel();
        auto posted = central.send(*window, "/result",
                                   json::Map()
                                       .set("id", id.ID)
                                       .set("job", job.ID)
                                       .set("status", result.Status)
                                       .set("data", result.Data),
                                   id.Secret);
        if (!posted) roundErr = std::move(posted.error());
      }
    }

    if (roundErr && isRevoked(*roundErr)) {
      status.note(kStateRevoked, std::nullopt);
      if (auto gone = forget(statePath); !gone) return gone;
      return fail(Error(errRevoked));
    }
    // A request cut short by the end of the window says nothing about the
    // connection: end here, without a misleading offline line.
    if (window->done()) return fail(*window->err());
    status.note(roundErr ? kStateOffline : kStateOnline, roundErr);
    if (!roundErr && !reported) {
      out << kOnlineLine << '\n' << std::flush;
      reported = true;
    } else if (roundErr && reported) {
      out << kOfflineLine << '\n' << std::flush;
      reported = false;
    }

    if (!ticker.wait(*window)) return fail(*window->err());
  }
}

}  // namespace nuvra
