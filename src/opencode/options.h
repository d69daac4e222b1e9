// The settings behind the connector's dealings with OpenCode that tests need
// to change: where the environment and the home folder come from, the fixed
// install folders searched, and the durations of the waits. The defaults are
// the program's values; the program never changes them.
#ifndef NUVRA_OPENCODE_OPTIONS_H_
#define NUVRA_OPENCODE_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_config.h"
#include "core/platform.h"

namespace nuvra {

struct openCodeOptions {
  // PATH, HOME, XDG_CONFIG_HOME and OPENCODE_PASSWORD are read through this.
  EnvLookup env = processEnv;
  // Picks the per-user configuration folder and how the installation page
  // is opened.
  Os os = currentOs();
  // Whose is the listener at a loopback address and port, asked before
  // every request to the local server; unset: the system's answer for `os`.
  std::function<listenerHolder(std::string_view ip, std::uint16_t port)>
      holderOf;
  // Install folders tried after the PATH and the two under the home folder.
  std::vector<std::string> systemCandidates{"/opt/homebrew/bin/opencode",
                                            "/usr/local/bin/opencode"};
  // OpenCode's installation documentation.
  std::string docsUrl = build::kOpenCodeDocsUrl;

  // How long the opener of the installation page is waited for before it
  // is left to run on its own.
  std::chrono::milliseconds helpWait{3000};
  // "opencode --version" of a chosen executable.
  std::chrono::milliseconds versionDeadline{6000};
  // "opencode service status".
  std::chrono::milliseconds statusDeadline{3000};
  // Between probes of a server the connector started, and how many.
  std::chrono::milliseconds probeInterval{350};
  int probeIntervals = 20;
  // Connecting to the local server, the probe of "/api/info", and any other
  // call to it.
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds probeTimeout{2000};
  std::chrono::milliseconds callTimeout{9000};
  // Before each read of the model catalogue (one read per entry).
  std::vector<std::chrono::milliseconds> catalogWaits{
      std::chrono::milliseconds(0), std::chrono::milliseconds(200),
      std::chrono::milliseconds(600), std::chrono::milliseconds(1500)};
};

}  // namespace nuvra

#endif  // NUVRA_OPENCODE_OPTIONS_H_
