#include "support/opencode_standin.h"

#include <sstream>

#include "core/cancel.h"
#include "core/files.h"

namespace nuvra::testing {

std::string standInPath() { return NUVRA_BUILD_DIR "/opencode-standin"; }

StandInServer::StandInServer(StandInOptions options)
    : options_(std::move(options)) {
  ProcessSpec spec;
  spec.program = standInPath();
  spec.args = {"serve", "--hostname", "127.0.0.1", "--port", "0"};
  spec.env = options_.env;
  spec.env.emplace_back("OPENCODE_PASSWORD", options_.password);
  spec.env.emplace_back("STANDIN_CONTROL", dir_.file("control"));
  spec.env.emplace_back("STANDIN_LOG", dir_.file("requests.log"));
  if (!options_.state.empty()) {
    writeFile(dir_.file("state.json"), options_.state);
    spec.env.emplace_back("STANDIN_STATE", dir_.file("state.json"));
  }
  spec.in = Stdio::kNull;
  spec.out = Stdio::kPipe;
  auto started = Process::start(spec);
  if (!started) {
    started_ = fail(std::move(started.error()));
    return;
  }
  server_ = std::move(*started);
  out_ = std::move(server_.stdoutPipe());

  constexpr std::string_view kPrefix = "opencode server listening on ";
  // Kept: the held lines come later on the same stream.
  reader_ = std::make_unique<LineReader>(out_.get());
  CancelToken limit = CancelToken().withTimeout(options_.startLimit);
  auto line = reader_->readLine(limit);
  if (!line) {
    started_ = fail(std::move(line.error()));
  } else if (!*line || !(*line)->starts_with(kPrefix)) {
    started_ = fail("the stand-in printed no address");
  } else {
    origin_ = (*line)->substr(kPrefix.size());
  }
}

Status StandInServer::fault(std::string_view word) const {
  return atomicWriteFile(dir_.file("control"), 0600, word);
}

Result<std::string> StandInServer::waitForHeld(
    std::chrono::milliseconds within) {
  if (!reader_) return fail("the stand-in did not start");
  CancelToken limit = CancelToken().withTimeout(within);
  for (;;) {
    auto line = reader_->readLine(limit);
    if (!line) return fail(std::move(line.error()));
    if (!*line) return fail("the stand-in ended");
    if ((*line)->starts_with("held ")) return std::move(**line);
  }
}

void StandInServer::kill() {
  if (!server_.valid()) return;
  server_.kill();
  (void)server_.wait(CancelToken());
}

std::vector<std::string> StandInServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(dir_.file("requests.log")));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace nuvra::testing
