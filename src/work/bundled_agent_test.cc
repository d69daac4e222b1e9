// The connector's agent host driving the agent host the build ships
// (build/host_service.py) with the real python3, and the OpenCode stand-in
// as OpenCode: a task started by one job runs in the background and later
// jobs read it to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "support/opencode_standin.h"
#include "support/temp_dir.h"
#include "work/agent_host.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";

std::string member(const jobResult& r, std::string_view name) {
  json::Parser parser;
  auto v = parser.parse(r.Data.text());
  if (!v) return "";
  auto m = v->member(name);
  if (!m) return "";
  auto s = m->getString();
  return s ? std::string(*s) : "";
}

TEST(BundledAgentTest, ATaskStartedByOneJobIsReadToItsEndByLaterOnes) {
  if (!fileStatus("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  testing::ScopedTempDir tmp;
  std::string base = *resolvePath(tmp.path().string());
  std::string root = base + "/projeto";
  fs::create_directories(root);
  testing::StandInServer openCode;
  ASSERT_TRUE(openCode.started());

  project p;
  p.root = root;
  p.endpoint = openCode.origin();
  p.password = openCode.password();
  p.executable = testing::standInPath();
  openCodeOptions o;
  o.env = [](std::string_view) { return std::nullopt; };
  o.systemCandidates = {};
  p.clients = std::make_shared<openCodeClients>(o);

  agentHostOptions options;
  options.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return "/usr/bin:/bin";
    return std::nullopt;
  };
  agentHost host(NUVRA_BUILD_DIR "/host_service.py", base + "/agents",
                 options);
  auto deadline = [] { return CancelToken().withTimeout(9s); };

  workJob run;
  run.ID = "00112233445566778899aabbccddeeff";
  run.Work = "agent-run";
  run.Agent = "plan";
  run.Text = "Explique o projeto";
  jobResult started = host.call(deadline(), p, run, kDevice);
  ASSERT_EQ(started.Status, 200) << started.Data.text();
  std::string id = member(started, "id");
  ASSERT_EQ(id.size(), 32u) << started.Data.text();

  workJob read;
  read.ID = "ffeeddccbbaa99887766554433221100";
  read.Work = "agent-task";
  read.Target = id;
  jobResult task;
  auto until = std::chrono::steady_clock::now() + 30s;
  do {
    task = host.call(deadline(), p, read, kDevice);
    ASSERT_EQ(task.Status, 200) << task.Data.text();
    if (member(task, "state") == "done") break;
    std::this_thread::sleep_for(100ms);  // the phone app asks again later
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(member(task, "state"), "done") << task.Data.text();
  EXPECT_NE(member(task, "output").find("Stand-in reply to: Explique o projeto"),
            std::string::npos)
      << task.Data.text();
  EXPECT_TRUE(host.running());
  host.close();
  EXPECT_FALSE(host.running());
}

}  // namespace
}  // namespace nuvra
