// The parts of the platform layer shared by both forms, and the one place
// where the running system picks its form.
#include "core/platform.h"

#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

bool isUtf8Locale(const std::string& name) {
  // An empty name would make newlocale read this process's environment.
  const char* which = name.empty() ? "C" : name.c_str();
  locale_t loc = ::newlocale(LC_CTYPE_MASK, which, locale_t{});
  if (loc == locale_t{}) return false;
  const char* codeset = ::nl_langinfo_l(CODESET, loc);
  bool utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  ::freelocale(loc);
  return utf8;
}

std::string platformName(Os os) { return os == Os::kMac ? "darwin" : "linux"; }

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return fail(Error::fromErrno(errno, "gethostname"));
  }
  return std::string(buf, std::strlen(buf));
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
