#include "opencode/locate.h"

#include <optional>
#include <string_view>

#include "core/files.h"
#include "core/process.h"
#include "core/unicode.h"
#include "opencode/opencode.h"

namespace nuvra {
namespace {

std::string pathVariable(const openCodeOptions& options) {
  return options.env("PATH").value_or("");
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
                                      const openCodeOptions& options) {
  if (path.empty() || path.front() != '/' ||
      path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return fail(Error(errOpenCodeMissing));
  }
  auto resolved = resolvePath(path);
  if (!resolved) return fail(Error(errOpenCodeMissing));

  if (!isOpenCodeName(asciiLower(baseName(*resolved)))) {
    return fail(Error(errNotOfficialOpenCode));
  }

  if (auto st = checkOpenCodeVersion(ctx, *resolved, options); !st) {
    return fail(std::move(st.error()));
  }
  return *resolved;
}

Status checkOpenCodeVersion(const CancelToken& ctx,
                            const std::string& executable,
                            const openCodeOptions& options) {
  auto ran = runOpenCodeCommand(ctx, executable, openCodeVersionArgs(),
                                options.versionDeadline);
  // The caller's own end is passed on; the version deadline is a verdict.
  if (!ran && ctx.done()) return fail(*ctx.err());
  if (!ran || !ran->status.success() ||
      !trimSpace(ran->out).starts_with(kOpenCodeVersionPrefix)) {
    return fail(Error(errNotOpenCodeV2));
  }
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
  // The outcome does not matter: without a browser the user still has the
  // address, which start-up shows.
  (void)run(spec, ctx);
}

}  // namespace nuvra
