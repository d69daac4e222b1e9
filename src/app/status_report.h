// `-estado`: what a person needs to know when the phone app shows the
// computer offline, one Portuguese line per fact, without changing
// anything: no lock taken, no file written, no server started, no request
// to the central. It only reads the connector's files, the system's table
// of file locks, runs OpenCode's version and service-status commands, and
// probes the local OpenCode server, each bounded to a few seconds.
//
// Lines, in order: version, configuration folder, paired (with the machine
// id, never the secret), the state file's checks, whether a connector runs
// (its process id and since when), the last connection state it reached,
// the shared project, the build permission, start at login, OpenCode's
// executable and version, whether its server answers, the agent host.
//
// Exit status: kStatusReady when paired, running and last seen online;
// kStatusNotReady otherwise. Runs on the calling task.
#ifndef NUVRA_APP_STATUS_REPORT_H_
#define NUVRA_APP_STATUS_REPORT_H_

#include <chrono>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "core/cancel.h"
#include "opencode/project.h"
#include "work/agent_host.h"

namespace nuvra {

inline constexpr int kStatusReady = 0;
inline constexpr int kStatusNotReady = 3;

struct statusEnv {
  CancelToken ctx;
  std::shared_ptr<const openCodeClients> openCode;
  // The interpreter search of the agent host.
  agentHostOptions agent;
  // The whole OpenCode probe: the service-status command and the request.
  std::chrono::milliseconds probeDeadline{3000};
};

struct statusReport {
  int status = kStatusNotReady;
  std::string text;  // the lines, each ending with a line feed
};

statusReport reportStatus(const Launch& launch, const statusEnv& env);

}  // namespace nuvra

#endif  // NUVRA_APP_STATUS_REPORT_H_
