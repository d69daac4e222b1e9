// opencode-standin: answers OpenCode's command line and local HTTP API the
// way the connector uses them, so that tests and demos run without OpenCode.
// See README.md beside this file for the commands, the API and the
// environment variables that steer it.
#include <signal.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json_out.h"
#include "server.h"
#include "store.h"

namespace {

constexpr const char* kUsage =
    "usage: opencode-standin --version\n"
    "       opencode-standin service status\n"
    "       opencode-standin serve [--hostname H] [--port P] [--state FILE]\n"
    "       opencode-standin run --model PROVIDER/MODEL --agent AGENT "
    "[--] MESSAGE\n";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool parseInt(const std::string& text, int low, int high, int& out) {
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return false;
  out = n;
  return true;
}

int usageError() {
  std::fputs(kUsage, stderr);
  return 2;
}

int version() {
  std::string text = env("STANDIN_VERSION");
  if (text.empty()) text = "2.0.0-standin";
  std::printf("%s\n", text.c_str());
  return 0;
}

// Where a running `serve` records its URL and process id for `service
// status`, as OpenCode keeps track of its service: one record per user, in
// $XDG_STATE_HOME (when absolute) or ~/.local/state. Empty when neither is
// known.
std::string recordFolder() {
  std::string state = env("XDG_STATE_HOME");
  if (!state.empty() && state[0] == '/') return state + "/opencode-standin";
  std::string home = env("HOME");
  if (home.empty()) return "";
  return home + "/.local/state/opencode-standin";
}

std::string recordPath() {
  std::string folder = recordFolder();
  return folder.empty() ? "" : folder + "/service.json";
}

struct ServiceRecord {
  std::string url;
  int64_t pid = 0;
};

std::optional<ServiceRecord> readRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view url;
  ServiceRecord r;
  if (parser.parse(text.str()).get(doc) || doc["url"].get(url) ||
      doc["pid"].get(r.pid)) {
    return std::nullopt;
  }
  r.url = std::string(url);
  return r;
}

// Records this server; the last server started wins, as a later OpenCode
// service replaces the one before. Written whole through a rename, so a
// concurrent `service status` reads the old record or the new one.
void writeRecord(const std::string& url) {
  std::string folder = recordFolder();
  if (folder.empty()) return;
  // Each missing folder on the way, as "mkdir -p" does.
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    ::mkdir(folder.substr(0, at).c_str(), 0700);
    if (at == std::string::npos) break;
  }
  nuvra::standin::JsonOut out;
  out.beginObject().key("url").str(url).key("pid").num(::getpid()).endObject();
  std::string temp = folder + "/.service." + std::to_string(::getpid());
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << out.text() << "\n";
    if (!f) {
      std::remove(temp.c_str());
      return;
    }
  }
  ::chmod(temp.c_str(), 0600);
  if (std::rename(temp.c_str(), recordPath().c_str()) != 0) {
    std::remove(temp.c_str());
  }
}

// Removes the record when it is still this server's.
void removeRecord() {
  std::string path = recordPath();
  if (path.empty()) return;
  auto r = readRecord(path);
  if (r && r->pid == ::getpid()) std::remove(path.c_str());
}

bool statusSteeredByEnvironment() {
  for (const char* name :
       {"STANDIN_STATUS_URL", "STANDIN_STATUS_EXIT", "STANDIN_STATUS_HANG"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

// "opencode service status" prints the URL of this user's running server.
// The environment can steer it instead, so tests can play a running
// service, none, a failing or a hanging command.
int serviceStatus() {
  if (!statusSteeredByEnvironment()) {
    std::string path = recordPath();
    auto r = path.empty() ? std::nullopt : readRecord(path);
    // A record left by a server that died without removing it names none.
    if (r && r->pid > 0 &&
        (::kill(static_cast<pid_t>(r->pid), 0) == 0 || errno == EPERM)) {
      std::printf("%s\n", r->url.c_str());
      return 0;
    }
    std::fputs("no OpenCode service is running\n", stderr);
    return 1;
  }
  if (!env("STANDIN_STATUS_HANG").empty()) {
    sigset_t none;
    sigemptyset(&none);
    for (;;) sigsuspend(&none);  // until a signal ends the process
  }
  std::string url = env("STANDIN_STATUS_URL");
  int status = url.empty() ? 1 : 0;
  std::string exitText = env("STANDIN_STATUS_EXIT");
  if (!exitText.empty() && !parseInt(exitText, 0, 255, status)) {
    std::fprintf(stderr, "opencode-standin: bad STANDIN_STATUS_EXIT\n");
    return 2;
  }
  if (url.empty()) {
    std::fputs("no OpenCode service is running\n", stderr);
  } else {
    std::printf("%s\n", url.c_str());
  }
  return status;
}

// OpenCode's one-shot command, as the agent host runs it: a reply on
// standard output after STANDIN_RUN_DELAY_MS. As OpenCode does, it takes
// the message from the words that are not options and from standard input
// when that is not a terminal (the agent host gives it there). The build
// agent also leaves the message in "standin-build.txt" in the working
// folder, so that a test can see an effect in the project.
int runOnce(const std::vector<std::string>& args) {
  std::string model, agent, message;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (options && name == "--") {
      options = false;
      continue;
    }
    if (!options || name.rfind("-", 0) != 0) {
      message += (message.empty() ? "" : " ") + name;
      continue;
    }
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usageError();
    }
    if (name == "--model") {
      model = value;
    } else if (name == "--agent") {
      agent = value;
    } else {
      return usageError();
    }
  }
  if (!isatty(0)) {
    std::string piped{std::istreambuf_iterator<char>(std::cin),
                      std::istreambuf_iterator<char>()};
    if (!piped.empty()) message += (message.empty() ? "" : "\n") + piped;
  }
  if (model.find('/') == std::string::npos || agent.empty() ||
      message.empty()) {
    return usageError();
  }
  int delayMs = 0;
  std::string delay = env("STANDIN_RUN_DELAY_MS");
  if (!delay.empty() && !parseInt(delay, 0, 600000, delayMs)) {
    std::fprintf(stderr, "opencode-standin: bad STANDIN_RUN_DELAY_MS\n");
    return 2;
  }
  // The default action of SIGTERM ends the wait, as it ends OpenCode.
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (agent == "build") {
    std::ofstream out("standin-build.txt", std::ios::binary | std::ios::trunc);
    out << message << "\n";
    if (!out.flush()) {
      std::fprintf(stderr,
                   "opencode-standin: cannot write standin-build.txt\n");
      return 1;
    }
  }
  std::printf("Stand-in reply to: %s\n", message.c_str());
  return 0;
}

int serve(const std::vector<std::string>& args) {
  nuvra::standin::ServeOptions options;
  std::string statePath = env("STANDIN_STATE");
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usageError();
    }
    if (name == "--hostname") {
      options.host = value;
    } else if (name == "--port") {
      if (!parseInt(value, 0, 65535, options.port)) return usageError();
    } else if (name == "--state") {
      statePath = value;
    } else {
      return usageError();
    }
  }
  if (options.host.empty()) return usageError();

  nuvra::standin::StoreOptions storeOptions;
  storeOptions.pendingReplies = !env("STANDIN_PROMPT_PENDING").empty();
  std::string emptyReads = env("STANDIN_EMPTY_CATALOG_READS");
  if (!emptyReads.empty() &&
      !parseInt(emptyReads, 0, 1000000, storeOptions.emptyCatalogReads)) {
    std::fprintf(stderr, "opencode-standin: bad STANDIN_EMPTY_CATALOG_READS\n");
    return 2;
  }
  std::string delay = env("STANDIN_START_DELAY_MS");
  if (!delay.empty() && !parseInt(delay, 0, 600000, options.startDelayMs)) {
    std::fprintf(stderr, "opencode-standin: bad STANDIN_START_DELAY_MS\n");
    return 2;
  }
  options.password = env("OPENCODE_PASSWORD");
  options.logPath = env("STANDIN_LOG");
  options.interruptNoContent = !env("STANDIN_INTERRUPT_204").empty();
  options.controlPath = env("STANDIN_CONTROL");
  auto fault = nuvra::standin::parseFault(env("STANDIN_FAULT"));
  if (!fault) {
    std::fprintf(stderr, "opencode-standin: bad STANDIN_FAULT\n");
    return 2;
  }
  options.fault = *fault;

  nuvra::standin::Store store(storeOptions);
  if (!statePath.empty()) {
    std::ifstream in(statePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "opencode-standin: cannot read %s\n",
                   statePath.c_str());
      return 1;
    }
    if (auto loaded = store.load(text.str()); !loaded) {
      std::fprintf(stderr, "opencode-standin: %s: %s\n", statePath.c_str(),
                   loaded.error().c_str());
      return 1;
    }
  }
  options.onListening = writeRecord;
  int status = nuvra::standin::serve(options, store);
  removeRecord();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError();
  const std::string& command = args[0];
  if (command == "--version" && args.size() == 1) return version();
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "service" && args.size() == 2 && args[1] == "status") {
    return serviceStatus();
  }
  if (command == "serve") {
    return serve(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (command == "run") {
    return runOnce(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return usageError();
}
