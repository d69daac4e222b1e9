// messages_memory: shows that a large "messages" job leaves no lasting
// memory behind. Runs the OpenCode stand-in with one session whose 65
// messages fill about 6 MiB, carries out the "messages" job through
// execute() as the connection loop does (and encodes its "/result" body),
// and prints this process's resident memory before the job, at its peak
// and after it, for a few jobs in a row.
//
//   build/messages_memory [path/to/opencode-standin]
//
// Linux only: it reads /proc/self/status.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/cancel.h"
#include "core/files.h"
#include "core/line_reader.h"
#include "core/process.h"
#include "message_list.h"
#include "work/dispatch.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSession = "ses_memory0000000000001";

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::optional<long> statusKiB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Starts the peak (VmHWM) afresh from the current resident size.
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvra;
  const std::string standIn =
      argc > 1 ? argv[1] : NUVRA_BUILD_DIR "/opencode-standin";
  if (!statusKiB("VmRSS")) {
    std::fprintf(stderr, "messages_memory: /proc/self/status is needed\n");
    return 1;
  }

  std::string tmpl = "/tmp/nuvra-memory-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl + "/projeto";
  if (!mkdirAll(root, 0700)) return 1;
  {
    std::string state =
        R"({"sessions":[{"id":")" + std::string(kSession) +
        R"(","title":"Memória","agent":"plan","metadata":{"nuvraConnector":")" +
        std::string(kDevice) +
        R"(","nuvraConnectorMode":"plan"},"permissions":[{"action":"*","resource":"*","effect":"deny"}],)"
        R"("location":{"directory":")" +
        root + R"("},"messages":)" + bench::messageList() + "}]}";
    if (!atomicWriteFile(tmpl + "/state.json", 0600, state)) return 1;
  }

  ProcessSpec spec;
  spec.program = standIn;
  spec.args = {"serve", "--hostname", "127.0.0.1",         "--port",
               "0",     "--state",    tmpl + "/state.json"};
  spec.env = {{"OPENCODE_PASSWORD", "memoria"}};
  spec.in = Stdio::kNull;
  spec.out = Stdio::kPipe;
  auto server = Process::start(spec);
  if (!server) {
    std::fprintf(stderr, "messages_memory: %s: %s\n", standIn.c_str(),
                 server.error().text().c_str());
    return 1;
  }
  std::string endpoint;
  {
    LineReader reader(server->stdoutPipe().get());
    auto line = reader.readLine(CancelToken().withTimeout(15s));
    constexpr std::string_view kPrefix = "opencode server listening on ";
    if (!line || !*line || !(*line)->starts_with(kPrefix)) {
      std::fprintf(stderr, "messages_memory: the stand-in did not start\n");
      return 1;
    }
    endpoint = (*line)->substr(kPrefix.size());
  }

  project p;
  p.root = root;
  p.endpoint = endpoint;
  p.password = "memoria";
  p.clients = std::make_shared<openCodeClients>();

  auto runJob = [&](std::string_view work, std::string_view sid) {
    workJob job;
    job.ID = "00112233445566778899aabbccddeeff";
    job.Work = std::string(work);
    job.SID = std::string(sid);
    jobResult r = execute(CancelToken().withTimeout(9s), p, job, kDevice);
    // The "/result" body the loop posts.
    json::Map body;
    body.set("data", r.Data)
        .set("id", kDevice)
        .set("job", job.ID)
        .set("status", r.Status);
    return std::make_pair(r.Status, body.encode().size());
  };

  // The clients, their connection and the threads come up with the first
  // jobs; they stay for the whole run, as in the connector.
  runJob("list", "");
  runJob("models", "");

  std::printf("%-6s %10s %10s %10s %10s %12s\n", "job", "before", "peak",
              "after", "after-before", "result body");
  bool within = true;
  for (int i = 1; i <= 3; ++i) {
    long before = *statusKiB("VmRSS");
    resetPeak();
    auto [status, size] = runJob("messages", kSession);
    long peak = *statusKiB("VmHWM");
    long after = *statusKiB("VmRSS");
    if (status != 200) {
      std::fprintf(stderr, "messages_memory: the job answered %d\n", status);
      return 1;
    }
    std::printf("%-6d %7.1f MiB %7.1f MiB %7.1f MiB %+9.2f MiB %9zu B\n", i,
                mib(before), mib(peak), mib(after), mib(after - before), size);
    within = within && after - before <= 1024;
  }
  std::printf("%s\n", within ? "resident memory returned within 1 MiB"
                             : "resident memory did NOT return within 1 MiB");
  server->kill();
  (void)server->wait(CancelToken());
  std::string cleanup = "rm -rf '" + tmpl + "'";
  (void)std::system(cleanup.c_str());
  return within ? 0 : 2;
}
