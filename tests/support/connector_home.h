// A fresh home for end-to-end runs of the built connector, as a new user
// has it: an empty HOME, the OpenCode stand-in on the PATH as "opencode",
// and helpers for what a run leaves there and for the jobs and heartbeats
// it exchanges with the central. Runs from it take the product's durations
// at a time scale (time_scale.h): kTimeScale unless told otherwise.
#ifndef NUVRA_TESTS_SUPPORT_CONNECTOR_HOME_H_
#define NUVRA_TESTS_SUPPORT_CONNECTOR_HOME_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/running_connector.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace nuvra::testing {

class ConnectorHome {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  explicit ConnectorHome(double timeScale = kTimeScale);

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  // The managed workspace, shared as the project by storeSetUp().
  const std::string& project() const { return project_; }
  // The connector's folder under the configuration folder.
  const std::string& nuvraDir() const { return nuvraDir_; }
  std::string stateFile() const { return nuvraDir_ + "/connector.json"; }

  // The environment of a run against the central at `origin` (trusting
  // `caFile`), with "opencode service status" printing `openCodeUrl` when
  // one is given, at the home's time scale.
  Env env(const std::string& origin, const std::string& caFile,
          const std::string& openCodeUrl = "") const;
  RunningConnector::Options launch(std::vector<std::string> args,
                                   const std::string& origin,
                                   const std::string& caFile,
                                   const std::string& openCodeUrl = "") const;

  // Set-up answered and credentials stored (kMachineID, kMachineSecret),
  // as after an earlier run.
  void storeSetUp(bool autostart = false) const;
  // Puts "opencode" on the PATH of later runs, or takes it off, as a user
  // who installs or removes OpenCode; a running connector sees it at its
  // next search.
  void openCodeOnPath(bool on) const;

  // Writes OpenCode's own settings naming a loopback port free at the
  // moment, so that servers the connector starts for runs side by side
  // never meet at OpenCode's default port; with the password when one is
  // given.
  void pinOpenCodePort(std::string_view password = "") const;

  bool exists(const std::string& path) const;

 private:
  ScopedTempDir tmp_;
  double timeScale_;
  std::string root_, home_, project_, nuvraDir_;
};

// Lines the connector prints on its standard output.
inline const std::string kOnline = "Computador online na sua conta Nuvra.";
inline const std::string kOffline =
    "Sem conexão com a central. Tentando novamente.";
inline const std::string kStarted =
    "Conector iniciado. Mantenha esta janela aberta. Use Ctrl+C para parar.";

// A job id in the central's format, different for each n.
std::string jobID(int n);
// A job object as the central hands it out.
std::string jobJson(std::string_view id, std::string_view work,
                    std::string_view extra = "");
// The "/heartbeat" body for the stored machine, with OpenCode present or
// not, and an agent host configured or not.
std::string heartbeatBody(bool present, bool agent = false);
// The "/result" body the connector posts for job n of the stored machine.
std::string resultBody(int n, int status, std::string_view data);
// How often `what` occurs in `text`.
int countOf(std::string_view text, std::string_view what);

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_CONNECTOR_HOME_H_
