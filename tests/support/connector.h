// Runs the built nuvra-connector as a user would: a fresh HOME, the given
// arguments and standard input, standard output and error captured.
#ifndef NUVRA_TESTS_SUPPORT_CONNECTOR_H_
#define NUVRA_TESTS_SUPPORT_CONNECTOR_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::testing {

struct ConnectorRun {
  int status = -1;  // exit code; -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct ConnectorOptions {
  std::vector<std::string> args;
  // The whole environment of the run (nothing is inherited but PATH).
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;
  std::chrono::milliseconds limit{20000};
};

std::string connectorPath();
ConnectorRun runConnector(const ConnectorOptions& options);

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_CONNECTOR_H_
