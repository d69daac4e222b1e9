#include "support/standin_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/line_reader.h"

namespace nuvra::testing {

StandInServer::StandInServer(
    std::vector<std::string> extraArgs,
    std::vector<std::pair<std::string, std::string>> env) {
  ProcessSpec spec;
  spec.program = std::string(NUVRA_BUILD_DIR) + "/opencode-standin";
  spec.args = {"serve", "--hostname", "127.0.0.1", "--port", "0"};
  spec.args.insert(spec.args.end(), extraArgs.begin(), extraArgs.end());
  spec.env = std::move(env);
  spec.in = Stdio::kNull;
  spec.out = Stdio::kPipe;
  auto started = Process::start(spec);
  if (!started) {
    ADD_FAILURE() << "the stand-in did not start: " << started.error().text();
    return;
  }
  process_ = std::move(*started);
  constexpr std::string_view kPrefix = "opencode server listening on ";
  LineReader reader(process_.stdoutPipe().get());
  auto line = reader.readLine(CancelToken().withTimeout(std::chrono::seconds(15)));
  if (!line || !*line || !(**line).starts_with(kPrefix)) {
    ADD_FAILURE() << "the stand-in printed no address";
    return;
  }
  url_ = (**line).substr(kPrefix.size());
}

}  // namespace nuvra::testing
