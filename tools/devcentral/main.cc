// nuvra-devcentral: a local central for the connector, with the phone
// simulator page, so that the connector can be tried, demonstrated and
// tested end to end without the Nuvra cloud. See README.md beside this file.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "central.h"
#include "core/cancel.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/platform.h"
#include "core/signals.h"
#include "core/waitable.h"

namespace {

using nuvra::devcentral::Central;
using nuvra::devcentral::CentralOptions;

constexpr const char* kUsage =
    "usage: nuvra-devcentral [--data DIR] [--host 127.0.0.1|::1]\n"
    "                        [--https-port N] [--app-port N]\n"
    "                        [--code-lifetime SECONDS] [--quiet]\n"
    "                        [--cert FILE --key FILE]\n"
    "                        [--clock-offset SECONDS]\n"
    "\n"
    "  --data DIR             database and TLS material (default:\n"
    "                         $XDG_DATA_HOME/nuvra-devcentral, or\n"
    "                         ~/.local/share/nuvra-devcentral)\n"
    "  --host ADDRESS         loopback address to listen on (127.0.0.1)\n"
    "  --https-port N         the connector's HTTPS port (8443; 0: any free)\n"
    "  --app-port N           the simulator page and app API (8480; 0: any "
    "free)\n"
    "  --code-lifetime S      seconds a pairing code stays valid, 1 to 600 "
    "(600)\n"
    "  --quiet                no request log on standard error\n"
    "  --cert FILE            serve this PEM certificate (chain) instead of\n"
    "                         one from the central's own authority\n"
    "  --key FILE             the certificate's private key (0600)\n"
    "  --clock-offset S       the Date of every answer is this many seconds\n"
    "                         off this computer's clock (may be negative;\n"
    "                         at most a week either way)\n";

int usageError(const std::string& why) {
  std::fprintf(stderr, "nuvra-devcentral: %s\n%s", why.c_str(), kUsage);
  return 2;
}

std::optional<int> parseInt(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

// $XDG_DATA_HOME/nuvra-devcentral when that is absolute, else
// ~/.local/share/nuvra-devcentral.
std::optional<std::string> defaultDataDir() {
  auto xdg = nuvra::processEnv("XDG_DATA_HOME");
  if (xdg && nuvra::isAbsPath(*xdg)) {
    return nuvra::joinPath({*xdg, "nuvra-devcentral"});
  }
  auto home = nuvra::homeDir(nuvra::processEnv);
  if (!home) return std::nullopt;
  return nuvra::joinPath({*home, ".local/share/nuvra-devcentral"});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CentralOptions options;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (name == "--quiet") {
      quiet = true;
      continue;
    }
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usageError("missing value for " + name);
    }
    if (name == "--data") {
      if (value.empty()) return usageError("empty --data");
      options.dataDir = value;
    } else if (name == "--cert" || name == "--key") {
      if (value.empty()) return usageError("empty " + name);
      (name == "--cert" ? options.serverCert : options.serverKey) = value;
    } else if (name == "--host") {
      if (value != "127.0.0.1" && value != "::1") {
        return usageError("--host must be 127.0.0.1 or ::1");
      }
      options.host = value;
    } else if (name == "--https-port" || name == "--app-port") {
      auto port = parseInt(value, 0, 65535);
      if (!port) return usageError("bad port " + value);
      (name == "--https-port" ? options.httpsPort : options.appPort) = *port;
    } else if (name == "--code-lifetime") {
      auto secs = parseInt(value, 1, 600);
      if (!secs) return usageError("--code-lifetime takes 1 to 600 seconds");
      options.codeLifetime = std::chrono::seconds(*secs);
    } else if (name == "--clock-offset") {
      bool negative = value.starts_with('-');
      auto secs = parseInt(negative ? value.substr(1) : value, 0, 604800);
      if (!secs) {
        return usageError("--clock-offset takes -604800 to 604800 seconds");
      }
      options.clockOffset = std::chrono::seconds(negative ? -*secs : *secs);
    } else {
      return usageError("unknown option " + name);
    }
  }
  if (options.serverCert.empty() != options.serverKey.empty()) {
    return usageError("--cert and --key go together");
  }
  if (options.dataDir.empty()) {
    auto dir = defaultDataDir();
    if (!dir) {
      std::fputs("nuvra-devcentral: HOME is not set; use --data DIR\n", stderr);
      return 1;
    }
    options.dataDir = *dir;
  }
  if (!quiet) {
    options.log = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
    };
  }

  nuvra::CancelToken root;
  auto signals = nuvra::SignalCanceller::install(root);
  if (!signals) {
    std::fprintf(stderr, "nuvra-devcentral: %s\n",
                 signals.error().text().c_str());
    return 1;
  }
  auto central = Central::start(options);
  if (!central) {
    std::fprintf(stderr, "nuvra-devcentral: %s\n",
                 central.error().text().c_str());
    return 1;
  }
  const auto& tls = (*central)->tls();
  if (tls.madeCa) {
    std::fprintf(stderr,
                 "nuvra-devcentral: made a local certificate authority: %s\n",
                 tls.caCert.c_str());
  }
  // One line that scripts read: where everything is.
  nuvra::json::Writer w;
  w.beginObject()
      .member("central", (*central)->centralOrigin())
      .member("httpsPort", (*central)->httpsPort())
      .member("app", (*central)->appOrigin() + "/")
      .member("appPort", (*central)->appPort())
      .member("page", (*central)->pageUrl())
      .member("token", (*central)->tokenPath());
  // A given certificate comes from an authority the central does not know.
  if (tls.caCert.empty()) {
    w.key("ca").null();
  } else {
    w.member("ca", tls.caCert);
  }
  w.member("data", options.dataDir).endObject();
  // The page's address carries the app token (in the fragment, which the
  // browser never sends): standard output only, never the request log on
  // standard error, which is kept in files.
  std::printf("%s\nnuvra-devcentral: phone simulator at %s\n",
              w.text().c_str(), (*central)->pageUrl().c_str());
  std::fflush(stdout);

  nuvra::waitFirst({&root});
  (*central)->stop();
  (*signals)->stop();
  return 0;
}
