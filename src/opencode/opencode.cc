#include "opencode/opencode.h"

namespace nuvra {

bool isOpenCodeName(std::string_view lowerName) {
  return lowerName == "opencode" || lowerName == "opencode.exe" ||
         lowerName == "opencode-cli";
}

std::vector<std::string> openCodeVersionArgs() { return {"--version"}; }

std::vector<std::string> openCodeStatusArgs() { return {"service", "status"}; }

Result<RunResult> runOpenCodeCommand(const CancelToken& ctx,
                                     const std::string& executable,
                                     std::vector<std::string> args,
                                     std::chrono::milliseconds deadline) {
  ProcessSpec spec;
  spec.program = executable;
  spec.args = std::move(args);
  spec.in = Stdio::kNull;
  spec.out = Stdio::kCapture;
  spec.err = Stdio::kNull;
  spec.newProcessGroup = true;
  RunOptions run;
  run.timeout = deadline;
  run.captureLimit = 64 * 1024;
  return nuvra::run(spec, ctx, run);
}

std::vector<std::string> openCodeServeArgs(std::string_view host,
                                           std::string_view port) {
  return {"serve", "--hostname", std::string(host), "--port",
          std::string(port)};
}

Status decodeServiceSettings(const json::Value& v, serviceSettings& out) {
  static const json::Fields<serviceSettings> kFields{
      {"password", &serviceSettings::Password},
      {"port", &serviceSettings::Port},
  };
  return kFields.decode(v, out);
}

Status decodeInfoAnswer(const json::Value& v, infoAnswer& out) {
  static const json::Fields<infoAnswer> kFields{
      {"version", &infoAnswer::Version},
      {"pid", &infoAnswer::PID},
  };
  return kFields.decode(v, out);
}

namespace {
constexpr std::string_view kSessionPath = "/api/session";
}  // namespace

std::string sessionListPath() {
  return std::string(kSessionPath) + "?limit=" +
         std::to_string(kSessionListLimit) + "&archived=false";
}

std::string sessionPath(std::string_view id) {
  return std::string(kSessionPath) + "/" + std::string(id);
}

std::string sessionMessagesPath(std::string_view id) {
  return sessionPath(id) + "/message?limit=" +
         std::to_string(kMessageListLimit);
}

std::string sessionPromptPath(std::string_view id) {
  return sessionPath(id) + "/prompt";
}

std::string sessionInterruptPath(std::string_view id) {
  return sessionPath(id) + "/interrupt";
}

}  // namespace nuvra
