// The parts of the platform layer shared by both forms, and the one place
// where the running system picks its form.
#include "core/platform.h"

#include <arpa/inet.h>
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

bool endWithParent(pid_t parent) {
  return currentOs() == Os::kMac ? macEndWithParent(parent)
                                 : linuxEndWithParent(parent);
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

std::optional<std::array<std::uint8_t, 16>> listenerAddress(
    std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
    ip = ip.substr(1, ip.size() - 2);
  }
  std::string text(ip);
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) != 1) return std::nullopt;
  out = {};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4.data(), 4);
  return out;
}

namespace {

bool isMappedV4(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// Whether a listener bound to `bound` accepts connections to `target`.
bool serves(const std::array<std::uint8_t, 16>& bound,
            const std::array<std::uint8_t, 16>& target) {
  if (bound == target) return true;
  constexpr std::array<std::uint8_t, 16> kAny{};
  if (bound == kAny) return true;
  std::array<std::uint8_t, 16> anyV4{};
  anyV4[10] = anyV4[11] = 0xff;
  return bound == anyV4 && isMappedV4(target);
}

}  // namespace

listenerHolder holderAmong(const std::vector<tcpListener>& listeners,
                           const std::array<std::uint8_t, 16>& address,
                           std::uint16_t port, std::uint32_t self) {
  bool found = false;
  for (const tcpListener& l : listeners) {
    if (l.port != port || !serves(l.address, address)) continue;
    if (l.uid != self) return listenerHolder::kOtherUser;
    found = true;
  }
  return found ? listenerHolder::kSelf : listenerHolder::kUnknown;
}

listenerHolder loopbackListenerHolder(Os os, std::string_view ip,
                                      std::uint16_t port) {
  auto address = listenerAddress(ip);
  if (!address) return listenerHolder::kUnknown;
  auto listeners = os == Os::kMac ? macTcpListeners() : linuxTcpListeners();
  if (!listeners) return listenerHolder::kUnknown;
  return holderAmong(*listeners, *address, port,
                     static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace nuvra
