#include "setup/workspace.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "core/files.h"
#include "core/unicode.h"

namespace nuvra {

Result<std::string> projectPath(std::string_view input, const EnvLookup& env) {
  std::string abs(input);
  if (!isAbsPath(abs)) {
    auto cwd = workingDir();
    if (!cwd) return fail(cwd.error());
    abs = joinPath({*cwd, abs});
  }
  abs = cleanPath(abs);

  auto resolved = resolvePath(abs);
  if (!resolved) return fail(resolved.error());
  const std::string& root = *resolved;

  auto refuse = [] { return fail(Error(errNotProjectFolder)); };
  auto st = fileStatus(root);
  if (!st || st->kind != FileKind::kDirectory) return refuse();
  if (dirName(root) == root) return refuse();
  if (auto home = homeDir(env)) {
    if (auto realHome = resolvePath(*home);
        realHome && equalFold(root, *realHome)) {
      return refuse();
    }
  }
  if (root.find_first_of("\r\n") != std::string::npos) return refuse();
  return root;
}

Result<std::string> ensureManagedWorkspace(std::string_view home,
                                           const EnvLookup& env) {
  std::string h(home);
  if (h.empty() || h[0] != '/' || cleanPath(h) == "/") {
    return fail(Error(errHomeNotFound));
  }
  std::string folder = h;
  for (const char* name : {"Nuvra", "Projetos"}) {
    folder = joinPath({folder, name});
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fileError(errno, "criar pasta", folder));
    }
    // A link is refused wherever it points: the workspace must stay inside
    // the home folder.
    auto st = linkStatus(folder);
    if (!st || st->kind != FileKind::kDirectory) {
      return fail(Error(errWorkspaceNotLocal));
    }
  }
  return projectPath(joinPath({h, "Nuvra", "Projetos"}), env);
}

}  // namespace nuvra
