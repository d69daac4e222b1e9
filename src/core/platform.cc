// The parts of the platform layer shared by both forms, and the one place
// where the running system picks its form.
#include "core/platform.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

#include "core/files.h"
#include "core/process.h"

namespace nuvra {

Os currentOs() {
#ifdef __APPLE__
  return Os::kMac;
#else
  return Os::kLinux;
#endif
}

std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> homeDir(const EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) return fail(Error(errHomeUnknown));
  return *home;
}

Result<std::string> userConfigDir(Os os, const EnvLookup& env) {
  return os == Os::kMac ? macConfigDir(env) : linuxConfigDir(env);
}

void releaseFreeMemory() {
  if (currentOs() == Os::kMac) {
    macReleaseFreeMemory();
  } else {
    linuxReleaseFreeMemory();
  }
}

std::string platformName(Os os) { return os == Os::kMac ? "darwin" : "linux"; }

Result<std::string> hostName() {
  // The longest name the system allows, asked at run time: HOST_NAME_MAX
  // is Linux's constant alone (255 there), and POSIX's 255 stands in where
  // the system names no limit.
  long most = ::sysconf(_SC_HOST_NAME_MAX);
  if (most <= 0) most = 255;
  std::vector<char> buf(static_cast<std::size_t>(most) + 2, '\0');
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    return fail(Error::fromErrno(errno, "gethostname"));
  }
  return std::string(buf.data(), std::strlen(buf.data()));
}

std::optional<double> parseDecimal(std::string_view text) {
  // The stream alone would take a sign, an exponent, "inf" and "nan".
  if (text.empty() ||
      text.find_first_not_of("0123456789.") != std::string_view::npos ||
      std::count(text.begin(), text.end(), '.') > 1 ||
      text.find_first_of("0123456789") == std::string_view::npos) {
    return std::nullopt;
  }
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) {
    return std::nullopt;
  }
  return value;
}

Result<lockHolderInfo> fileLockHolder(const std::string& path,
                                      std::optional<int> claimedPid) {
  if (currentOs() == Os::kMac) return macFileLockHolder(path, claimedPid);
  auto table = readWholeFile("/proc/locks", 1 << 22);
  if (!table) return fail(table.error());
  return linuxFileLockHolder(path, *table);
}

lockHolderInfo holderFromClaim(bool held, std::optional<int> claimedPid,
                               const std::function<bool(int)>& alive) {
  if (!held) return {};
  // A status file left by a connector that has ended names a process that
  // is gone (or, rarely, one that reused its id: the best the system
  // allows without a table of locks).
  if (claimedPid && *claimedPid > 0 && alive(*claimedPid)) {
    return {true, *claimedPid};
  }
  return {true, 0};
}

namespace {

// Runs one of the system's own tools for a short answer: at most a few
// seconds, its output captured up to 4 KiB.
Result<RunResult> askSystemTool(const CancelToken& ctx, std::string program,
                                std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.in = Stdio::kNull;
  spec.out = Stdio::kCapture;
  spec.err = Stdio::kNull;
  RunOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.captureLimit = 4096;
  return run(spec, ctx, opts);
}

// list with entry appended, unless an entry of list is entry already.
void appendPathEntry(std::string& list, std::string_view entry) {
  for (std::string_view rest = list;;) {
    std::size_t colon = rest.find(':');
    if (rest.substr(0, colon) == entry) return;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!list.empty()) list.push_back(':');
  list += entry;
}

}  // namespace

std::string backgroundSearchPath(Os os, std::string_view path,
                                 std::string_view home) {
  std::string out(path);
  if (os != Os::kMac) return out;
  appendPathEntry(out, "/opt/homebrew/bin");
  appendPathEntry(out, "/usr/local/bin");
  if (isAbsPath(home)) {
    appendPathEntry(out, joinPath({home, ".opencode", "bin"}));
  }
  return out;
}

std::optional<std::string> openCodeSearchPath(Os os, std::string_view path,
                                              std::string_view executable) {
  if (os != Os::kMac) return std::nullopt;
  std::string out(path);
  std::string folder = dirName(executable);
  if (isAbsPath(folder)) appendPathEntry(out, folder);
  return out;
}

bool interpreterUsable(Os os, std::string_view path,
                       const std::function<bool()>& commandLineTools) {
  if (os != Os::kMac || path != "/usr/bin/python3") return true;
  return commandLineTools();
}

bool commandLineToolsPresent(const CancelToken& ctx) {
  auto ran = askSystemTool(ctx, "/usr/bin/xcode-select", {"-p"});
  return ran && ran->status.success();
}

bool guiSession(Os os, const EnvLookup& env,
                const std::function<std::optional<std::string>()>& managerName) {
  auto set = [&env](std::string_view name) {
    std::optional<std::string> v = env(name);
    return v && !v->empty();
  };
  if (os != Os::kMac) return set("DISPLAY") || set("WAYLAND_DISPLAY");
  // Over SSH osascript cannot reach the login's window server.
  if (set("SSH_CONNECTION") || set("SSH_TTY")) return false;
  return managerName() == "Aqua";
}

std::optional<std::string> launchdManagerName() {
  auto ran = askSystemTool(CancelToken(), "/bin/launchctl", {"managername"});
  if (!ran || !ran->status.success()) return std::nullopt;
  std::string name = ran->out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
    name.pop_back();
  }
  return name;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<std::string> executablePath(Os os, const std::string& startDir) {
  return os == Os::kMac ? macExecutablePath(startDir)
                        : linuxExecutablePath(startDir);
}

Result<std::string> absoluteExecutablePath(std::string_view reported,
                                           std::string_view startDir) {
  if (reported.empty()) return fail(Error(errExecutableUnknown));
  if (reported[0] == '/') return std::string(reported);
  if (startDir.empty() || startDir[0] != '/') {
    return fail(Error(errExecutableUnknown));
  }
  if (reported.starts_with("./")) reported.remove_prefix(2);
  std::string out(startDir);
  if (out.back() != '/') out.push_back('/');
  out += reported;
  return out;
}

}  // namespace nuvra
