#include "opencode/locate.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "core/files.h"
#include "core/process.h"
#include "core/unicode.h"
#include "core/waitable.h"
#include "opencode/opencode.h"

namespace nuvra {
namespace {

std::string pathVariable(const openCodeOptions& options) {
  return options.env("PATH").value_or("");
}

// "6 s", or "300 ms" for a duration that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What an executable printed as its version, fit for a line of ours: the
// first line, printable ASCII only, at most 64 bytes.
std::string shownVersion(std::string_view out) {
  out = out.substr(0, out.find_first_of("\r\n"));
  out = out.substr(0, 64);
  std::string shown;
  for (char c : out) shown += c >= 0x20 && c < 0x7f ? c : '?';
  return shown;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::string> findOpenCode(const openCodeOptions& options) {
  auto onPath = lookPath(kOpenCodeName, pathVariable(options));
  if (onPath) return onPath;

  // Without a home folder the two home candidates become relative and are
  // passed over below.
  std::string home = homeDir(options.env).value_or("");
  std::vector<std::string> candidates{
      joinPath({home, ".opencode", "bin", kOpenCodeName}),
      joinPath({home, ".local", "bin", kOpenCodeName}),
  };
  candidates.insert(candidates.end(), options.systemCandidates.begin(),
                    options.systemCandidates.end());
  for (const auto& c : candidates) {
    if (c.empty() || c.front() != '/') continue;
    if (lookPath(c, "")) return c;
  }
  return fail(onPath.error());
}

Result<std::string> installedOpenCode(const CancelToken& ctx,
                                      const std::string& path,
                                      const openCodeOptions& options,
                                      versionMemo* memo) {
  if (path.empty() || path.front() != '/' ||
      path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return fail(Error(errOpenCodeMissing));
  }
  auto resolved = resolvePath(path);
  if (!resolved) return fail(Error(errOpenCodeMissing));

  if (!isOpenCodeName(asciiLower(baseName(*resolved)))) {
    return fail(Error(errNotOfficialOpenCode));
  }

  if (auto st = checkOpenCodeVersion(ctx, *resolved, options, memo); !st) {
    return fail(std::move(st.error()));
  }
  return *resolved;
}

Result<openCodeVersion> readOpenCodeVersion(const CancelToken& ctx,
                                            const std::string& executable,
                                            const openCodeOptions& options) {
  auto ran = runOpenCodeCommand(ctx, executable, openCodeVersionArgs(),
                                options.versionDeadline);
  // The caller's own end is passed on; the version deadline is a verdict.
  if (!ran && ctx.done()) return fail(*ctx.err());
  openCodeVersion v;
  if (!ran) {
    v.reason = ran.error().is(errDeadline)
                   ? "não respondeu a --version em " +
                         durationText(options.versionDeadline)
                   : "não pôde ser executado";
    return v;
  }
  std::string_view out = trimSpace(ran->out);
  v.version = shownVersion(out);
  if (!ran->status.success()) {
    v.reason = "--version terminou com " + ran->status.describe();
  } else if (!out.starts_with(kOpenCodeVersionPrefix)) {
    v.reason = v.version.empty()
                   ? "--version não informou uma versão"
                   : "a versão é " + v.version + ", não a V2";
  } else {
    v.v2 = true;
  }
  return v;
}

Result<openCodeVersion> versionMemo::check(const CancelToken& ctx,
                                           const std::string& executable,
                                           const openCodeOptions& options) {
  auto st = fileStatus(executable);
  if (st) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(executable);
    if (it != entries_.end() && it->second.size == st->size &&
        it->second.mtimeSec == st->mtimeSec && it->second.inode == st->inode) {
      return it->second.verdict;
    }
  }
  {
    std::lock_guard lock(mu_);
    ++runs_;
  }
  auto verdict = readOpenCodeVersion(ctx, executable, options);
  // A file that cannot be looked at is asked again next time.
  if (verdict && st) {
    std::lock_guard lock(mu_);
    entries_[executable] = entry{st->size, st->mtimeSec, st->inode, *verdict};
  }
  return verdict;
}

int versionMemo::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

Status checkOpenCodeVersion(const CancelToken& ctx,
                            const std::string& executable,
                            const openCodeOptions& options,
                            versionMemo* memo) {
  auto v = memo ? memo->check(ctx, executable, options)
                : readOpenCodeVersion(ctx, executable, options);
  if (!v) return fail(std::move(v.error()));
  if (!v->v2) return fail(Error(errNotOpenCodeV2));
  return {};
}

std::optional<helpCommand> installationHelpCommand(
    const openCodeOptions& options) {
  if (options.os == Os::kMac) {
    return helpCommand{"/usr/bin/open", {options.docsUrl}};
  }
  auto opener = lookPath("xdg-open", pathVariable(options));
  if (!opener) return std::nullopt;
  return helpCommand{*opener, {options.docsUrl}};
}

void openInstallationHelp(const CancelToken& ctx,
                          const openCodeOptions& options) {
  auto cmd = installationHelpCommand(options);
  if (!cmd) return;
  ProcessSpec spec;
  spec.program = cmd->program;
  spec.args = cmd->args;
  spec.in = Stdio::kNull;
  spec.out = Stdio::kNull;
  spec.err = Stdio::kNull;
  // The opener may be the browser itself (xdg-open without a desktop
  // environment runs it in the foreground): a group of its own keeps the
  // terminal's interrupt key, meant for the connector, away from it, and no
  // token is bound to it, so it outlives the connector.
  spec.newProcessGroup = true;
  // The outcome does not matter: without a browser the user still has the
  // address, which start-up shows.
  auto opener = Process::start(spec);
  if (!opener) return;
  (void)waitFirst({&ctx, &opener->exited()},
                  std::chrono::steady_clock::now() + options.helpWait);
  opener->detach();
}

}  // namespace nuvra
