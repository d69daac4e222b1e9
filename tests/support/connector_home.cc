#include "support/connector_home.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/fake_central.h"
#include "support/opencode_standin.h"

namespace nuvra::testing {

namespace fs = std::filesystem;

ConnectorHome::ConnectorHome(double timeScale) : timeScale_(timeScale) {
  root_ = fs::weakly_canonical(tmp_.path()).string();
  home_ = root_ + "/home";
  fs::create_directories(home_);
  fs::create_directories(root_ + "/bin");
  openCodeOnPath(true);
  project_ = home_ + "/Nuvra/Projetos";
  nuvraDir_ = home_ + "/.config/Nuvra";
}

ConnectorHome::Env ConnectorHome::env(const std::string& origin,
                                      const std::string& caFile,
                                      const std::string& openCodeUrl) const {
  Env e = {{"HOME", home_},
           {"PATH", root_ + "/bin:/usr/bin:/bin"},
           {"NUVRA_TEST_CENTRAL_ORIGIN", origin},
           {"NUVRA_TEST_CENTRAL_CA", caFile},
           {"NUVRA_TEST_TIME_SCALE", timeScaleText(timeScale_)}};
  if (!openCodeUrl.empty()) e.emplace_back("STANDIN_STATUS_URL", openCodeUrl);
  return e;
}

RunningConnector::Options ConnectorHome::launch(
    std::vector<std::string> args, const std::string& origin,
    const std::string& caFile, const std::string& openCodeUrl) const {
  return {"", std::move(args), env(origin, caFile, openCodeUrl)};
}

void ConnectorHome::storeSetUp(bool autostart) const {
  fs::create_directories(project_);
  fs::create_directories(nuvraDir_);
  writeFile(nuvraDir_ + "/preferences.json",
            "{\"project\":\"" + project_ +
                "\",\"build\":false,\"terms\":1,\"managed\":true,"
                "\"autostart\":" +
                (autostart ? "true" : "false") + "}\n");
  writeFile(stateFile(), "{\"id\":\"" + std::string(kMachineID) +
                             "\",\"secret\":\"" + std::string(kMachineSecret) +
                             "\"}\n");
}

void ConnectorHome::openCodeOnPath(bool on) const {
  std::string link = root_ + "/bin/opencode";
  std::error_code ignored;
  fs::remove(link, ignored);
  if (on) fs::create_symlink(standInPath(), link);
}

void ConnectorHome::pinOpenCodePort(std::string_view password) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free loopback port");
  fs::create_directories(home_ + "/.config/opencode");
  std::string settings = "{\"port\":" + std::to_string(port);
  if (!password.empty()) {
    settings += ",\"password\":\"" + std::string(password) + "\"";
  }
  writeFile(home_ + "/.config/opencode/service.json", settings + "}\n");
}

bool ConnectorHome::exists(const std::string& path) const {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string jobID(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

std::string jobJson(std::string_view id, std::string_view work,
                    std::string_view extra) {
  std::string out = "{\"id\":\"" + std::string(id) + "\",\"work\":\"" +
                    std::string(work) + "\"";
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

std::string resultBody(int n, int status, std::string_view data) {
  return "{\"data\":" + std::string(data) + ",\"id\":\"" +
         std::string(kMachineID) + "\",\"job\":\"" + jobID(n) +
         "\",\"status\":" + std::to_string(status) + "}";
}

std::string heartbeatBody(bool present, bool agent) {
  std::string p = present ? "true" : "false";
  return "{\"build\":false,\"id\":\"" + std::string(kMachineID) +
         "\",\"opencode\":" + p +
         ",\"persistentAgent\":" + (present && agent ? "true" : "false") +
         ",\"workspace\":" + p + "}";
}

int countOf(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

}  // namespace nuvra::testing
