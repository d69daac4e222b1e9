#include "support/connector.h"

#include <cstdlib>

#include "core/cancel.h"
#include "core/process.h"

namespace nuvra::testing {

std::string connectorPath() {
  return std::string(NUVRA_BUILD_DIR) + "/nuvra-connector";
}

ConnectorRun runConnector(const ConnectorOptions& options) {
  ProcessSpec spec;
  spec.program = connectorPath();
  spec.args = options.args;
  spec.inheritEnv = false;
  if (const char* path = std::getenv("PATH")) spec.env.emplace_back("PATH", path);
  for (const auto& kv : options.env) spec.env.push_back(kv);
  spec.out = Stdio::kCapture;
  spec.err = Stdio::kCapture;
  RunOptions run;
  run.input = options.input;
  run.timeout = options.limit;
  CancelToken token;
  Result<RunResult> r = nuvra::run(spec, token, run);
  ConnectorRun out;
  if (!r) {
    out.err = r.error().text();
    return out;
  }
  out.status = r->status.exited() ? r->status.code : -1;
  out.out = r->out;
  out.err = r->err;
  return out;
}

}  // namespace nuvra::testing
