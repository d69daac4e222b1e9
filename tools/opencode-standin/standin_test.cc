// Runs the built OpenCode stand-in as an outside program, the way the
// connector and the end-to-end tests use it: its command line, and its HTTP
// API on a loopback port that it picks itself.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/chunked_client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

const std::string kStandIn = NUVRA_BUILD_DIR "/opencode-standin";
// Generous: sanitizer builds start slowly on a busy machine.
constexpr auto kBound = 15s;

using EnvChanges = std::map<std::string, std::string>;

// This process's environment without the variables that steer the stand-in,
// plus `changes`. HOME and XDG_STATE_HOME go too, unless given: a server's
// record for "service status" then has no place, so tests that run at the
// same time never see each other's servers.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (name == "OPENCODE_PASSWORD" || name.rfind("STANDIN_", 0) == 0 ||
        name == "HOME" || name == "XDG_STATE_HOME" || changes.count(name)) {
      continue;
    }
    env.push_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// The stand-in as a child process with its standard output and error on
// pipes. Killed and reaped when the object goes away.
class Child {
 public:
  // `dir`, when given, is the child's working folder; `input` the file
  // on its standard input (otherwise /dev/null).
  Child(const std::vector<std::string>& args, const EnvChanges& changes,
        const std::string& dir = "", const std::string& input = "") {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty())
      posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(
        &actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY,
        0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argvText{kStandIn};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = childEnvironment(changes);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kStandIn.c_str(), &actions, nullptr, argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // One line of standard output, without its line feed; none when the
  // output ends or no line comes within the bound.
  std::optional<std::string> readLine() {
    auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      if (size_t nl = outText_.find('\n'); nl != std::string::npos) {
        std::string line = outText_.substr(0, nl);
        outText_.erase(0, nl + 1);
        return line;
      }
      if (!readSome(out_, outText_, until)) return std::nullopt;
    }
  }

  // Reads both outputs to their end, then waits for the exit; kills the
  // child when either takes longer than the bound. Answers the wait status,
  // or none when the child had to be killed.
  std::optional<int> finish(std::string* out = nullptr,
                            std::string* err = nullptr) {
    auto until = std::chrono::steady_clock::now() + kBound;
    std::string errText;
    while (readSome(out_, outText_, until)) {
    }
    while (readSome(err_, errText, until)) {
    }
    bool inTime = std::chrono::steady_clock::now() < until;
    std::optional<int> status =
        waitExit(inTime ? until : std::chrono::steady_clock::now());
    if (out) *out = outText_;
    if (err) *err = errText;
    return status;
  }

  // Sends a signal and waits, bounded, for the exit.
  std::optional<int> signal(int signo) {
    kill(pid_, signo);
    return waitExit(std::chrono::steady_clock::now() + kBound);
  }

  // True when the child is still running after `wait`.
  bool stillRunningAfter(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(wait.count()));
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  // Appends what is readable on fd before `until`; false at the end of the
  // output or when the time is up.
  static bool readSome(int fd, std::string& text,
                       std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    text.append(buf, static_cast<size_t>(got));
    return true;
  }

  // Waits for the exit until `until`; kills the child when it is late.
  // Answers the wait status when it ended in time.
  std::optional<int> waitExit(std::chrono::steady_clock::time_point until) {
    if (pid_ <= 0) return std::nullopt;
    pid_t pid = pid_;
    auto waiter = std::async(std::launch::async, [pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    });
    bool inTime = waiter.wait_until(until) == std::future_status::ready;
    if (!inTime) kill(pid, SIGKILL);
    int status = waiter.get();
    pid_ = -1;
    if (!inTime) return std::nullopt;
    return status;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outText_;
};

bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

struct HttpRequest {
  std::string method = "GET";
  std::string path;
  std::optional<std::string> body;
  std::string password;
  bool directory = true;
  std::string contentType = "application/json";

  static HttpRequest get(std::string path) {
    HttpRequest r;
    r.path = std::move(path);
    return r;
  }
  static HttpRequest post(std::string path,
                          std::optional<std::string> body = std::nullopt) {
    HttpRequest r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    return r;
  }
  HttpRequest withPassword(std::string p) && {
    password = std::move(p);
    return std::move(*this);
  }
  HttpRequest withoutDirectory() && {
    directory = false;
    return std::move(*this);
  }
  HttpRequest withContentType(std::string type) && {
    contentType = std::move(type);
    return std::move(*this);
  }
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t appendTo(char* data, size_t size, size_t n, void* target) {
  static_cast<std::string*>(target)->append(data, size * n);
  return size * n;
}

HttpAnswer send(const std::string& base, const HttpRequest& r) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  std::string url = base + r.path;
  curl_slist* headers = nullptr;
  if (r.directory)
    headers = curl_slist_append(headers, "x-opencode-directory: /tmp");
  std::string userpwd = "opencode:" + r.password;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (!r.password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  }
  std::string contentType = "Content-Type: " + r.contentType;
  if (r.body) {
    headers = curl_slist_append(headers, contentType.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(r.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// The payload of an answer's "data" envelope; the parser must outlive it.
std::optional<element> data(simdjson::dom::parser& parser,
                            const std::string& body) {
  element root, payload;
  if (parser.parse(body).get(root) || root["data"].get(payload)) {
    return std::nullopt;
  }
  return payload;
}

std::string text(element e, std::string_view key) {
  std::string_view v;
  if (e[key].get(v)) return "<missing>";
  return std::string(v);
}

int64_t number(element e, std::string_view key) {
  int64_t v = -1;
  if (e[key].get(v)) return -1;
  return v;
}

const std::regex kSessionID("^ses_[A-Za-z0-9]{10,120}$");

TEST(StandInTest, VersionBeginsWithMajorTwo) {
  Child child({"--version"}, {});
  std::string out;
  auto status = child.finish(&out);
  EXPECT_TRUE(exitedWith(status, 0));
  EXPECT_EQ(out.rfind("2.", 0), 0u) << out;
}

TEST(StandInTest, MalformedCommandLinesPrintUsageAndExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no command", {}},
      {"unknown command", {"run"}},
      {"service without status", {"service"}},
      {"port out of range", {"serve", "--port", "65536"}},
      {"port not a number", {"serve", "--port", "http"}},
      {"unknown serve option", {"serve", "--color", "x"}},
      {"option without value", {"serve", "--hostname"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.args, {});
    std::string err;
    EXPECT_TRUE(exitedWith(child.finish(nullptr, &err), 2));
    EXPECT_NE(err.find("usage:"), std::string::npos) << err;
  }
  Child help({"-h"}, {});
  std::string out;
  EXPECT_TRUE(exitedWith(help.finish(&out), 0));
  EXPECT_NE(out.find("usage:"), std::string::npos);
}

TEST(StandInTest, ServiceStatusFollowsTheEnvironment) {
  struct Case {
    const char* name;
    EnvChanges env;
    int exit;
    std::string out;
  } cases[] = {
      {"running service",
       {{"STANDIN_STATUS_URL", "http://localhost:4096/"}},
       0,
       "http://localhost:4096/\n"},
      {"no service", {}, 1, ""},
      {"failing command",
       {{"STANDIN_STATUS_URL", "http://127.0.0.1:4096"},
        {"STANDIN_STATUS_EXIT", "3"}},
       3,
       "http://127.0.0.1:4096\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({"service", "status"}, c.env);
    std::string out;
    EXPECT_TRUE(exitedWith(child.finish(&out), c.exit));
    EXPECT_EQ(out, c.out);
  }
}

TEST(StandInTest, ServiceStatusCanHangUntilKilled) {
  Child child({"service", "status"},
              {{"STANDIN_STATUS_HANG", "1"},
               {"STANDIN_STATUS_URL", "http://127.0.0.1:4096"}});
  EXPECT_TRUE(child.stillRunningAfter(300ms));
  auto status = child.signal(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
}

// The URL that a serve child announces on its first line; empty when none.
std::string listeningURL(Child& server) {
  auto line = server.readLine();
  const std::string prefix = "opencode server listening on ";
  if (!line || line->rfind(prefix, 0) != 0) return "";
  return line->substr(prefix.size());
}

TEST(StandInStatusTest, ServiceStatusNamesTheRunningServer) {
  testing::ScopedTempDir tmp;
  const EnvChanges place{{"XDG_STATE_HOME", tmp.file("state")}};
  const std::string record = tmp.file("state/opencode-standin/service.json");
  auto status = [](const EnvChanges& env, std::string* out) {
    Child child({"service", "status"}, env);
    return child.finish(out);
  };
  std::string out;
  EXPECT_TRUE(exitedWith(status(place, &out), 1));
  EXPECT_EQ(out, "");

  Child server({"serve", "--hostname", "127.0.0.1", "--port", "0"}, place);
  std::string url = listeningURL(server);
  ASSERT_NE(url, "");
  EXPECT_TRUE(exitedWith(status(place, &out), 0));
  EXPECT_EQ(out, url + "\n");
  struct stat st {};
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The variables still win when they are set, even empty.
  EnvChanges lying = place;
  lying["STANDIN_STATUS_URL"] = "";
  EXPECT_TRUE(exitedWith(status(lying, &out), 1));
  EXPECT_EQ(out, "");
  lying["STANDIN_STATUS_URL"] = "http://127.0.0.1:9";
  EXPECT_TRUE(exitedWith(status(lying, &out), 0));
  EXPECT_EQ(out, "http://127.0.0.1:9\n");

  // The record goes with the server.
  EXPECT_TRUE(exitedWith(server.signal(SIGTERM), 0));
  EXPECT_NE(stat(record.c_str(), &st), 0);
  EXPECT_TRUE(exitedWith(status(place, &out), 1));
  EXPECT_EQ(out, "");
}

TEST(StandInStatusTest, RecordOfAServerThatDiedNamesNone) {
  // Without XDG_STATE_HOME the record lives under HOME.
  testing::ScopedTempDir tmp;
  const EnvChanges place{{"HOME", tmp.file("home")}};
  const std::string record =
      tmp.file("home/.local/state/opencode-standin/service.json");
  Child server({"serve", "--hostname", "127.0.0.1", "--port", "0"}, place);
  ASSERT_NE(listeningURL(server), "");
  struct stat st {};
  ASSERT_EQ(stat(record.c_str(), &st), 0);

  ASSERT_TRUE(server.signal(SIGKILL).has_value());
  EXPECT_EQ(stat(record.c_str(), &st), 0);  // left behind
  Child status({"service", "status"}, place);
  std::string out, err;
  EXPECT_TRUE(exitedWith(status.finish(&out, &err), 1));
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("no OpenCode service is running"), std::string::npos);
}

TEST(StandInTest, RunRepliesAfterTheDelayAndBuildLeavesAFile) {
  testing::ScopedTempDir dir;
  const std::string effect = dir.file("standin-build.txt");
  const std::string input = dir.file("input.txt");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string piped;  // on standard input; none: /dev/null
    std::string message;
    bool build;
  } cases[] = {
      {"plan",
       {"run", "--model", "opencode/longcat-2.5-free", "--agent", "plan", "olá",
        "mundo"},
       "",
       "olá mundo",
       false},
      {"build, a message after the end of the options",
       {"run", "--model=opencode/longcat-2.5-free", "--agent=build", "--",
        "-v <tudo>"},
       "",
       "-v <tudo>",
       true},
      // As the agent host gives it: never on the command line.
      {"build, the message on standard input",
       {"run", "--model", "opencode/longcat-2.5-free", "--agent", "build"},
       "-v \"dois\"\n  $HOME `id`",
       "-v \"dois\"\n  $HOME `id`",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(effect);
    if (!c.piped.empty()) {
      std::ofstream(input, std::ios::binary | std::ios::trunc) << c.piped;
    }
    auto start = std::chrono::steady_clock::now();
    Child child(c.args, {{"STANDIN_RUN_DELAY_MS", "300"}}, dir.path(),
                c.piped.empty() ? "" : input);
    std::string out;
    EXPECT_TRUE(exitedWith(child.finish(&out), 0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(out, "Stand-in reply to: " + c.message + "\n");
    EXPECT_EQ(std::filesystem::exists(effect), c.build);
    if (c.build) {
      EXPECT_EQ(testing::readFile(effect), c.message + "\n");
    }
  }
}

TEST(StandInTest, RunNeedsAModelAnAgentAndAMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no model", {"run", "--agent", "plan", "oi"}},
      {"model without provider",
       {"run", "--model", "m", "--agent", "plan", "oi"}},
      {"no agent", {"run", "--model", "p/m", "oi"}},
      {"no message", {"run", "--model", "p/m", "--agent", "plan"}},
      {"unknown option",
       {"run", "--model", "p/m", "--agent", "plan", "-x", "oi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.args, {});
    std::string err;
    EXPECT_TRUE(exitedWith(child.finish(nullptr, &err), 2));
    EXPECT_NE(err.find("usage:"), std::string::npos) << err;
  }
}

// One `serve` on 127.0.0.1 with a port of its own choice.
class StandInServeTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "s3nha-do-teste";

  // Starts the server; fails the test when it does not print its address.
  void start(EnvChanges env = {{"OPENCODE_PASSWORD", kPassword}},
             std::vector<std::string> extra = {},
             std::string host = "127.0.0.1") {
    std::vector<std::string> args{"serve", "--hostname", host, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_.emplace(args, env);
    ASSERT_GT(child_->pid(), 0);
    auto line = child_->readLine();
    ASSERT_TRUE(line.has_value()) << "no listening line";
    std::string bracketed =
        host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::smatch m;
    std::regex pattern(
        "^opencode server listening on (http://" +
        std::regex_replace(bracketed, std::regex(R"([.\[\]])"), R"(\$&)") +
        ":([0-9]+))$");
    ASSERT_TRUE(std::regex_match(*line, m, pattern)) << *line;
    base_ = m[1];
    EXPECT_GT(std::stoi(m[2]), 0);
  }

  HttpAnswer call(HttpRequest r) {
    if (r.password.empty() && usePassword_) r.password = kPassword;
    return send(base_, r);
  }

  void TearDown() override {
    if (child_ && child_->pid() > 0) {
      EXPECT_TRUE(exitedWith(child_->signal(SIGTERM), 0));
    }
  }

  std::optional<Child> child_;
  std::string base_;
  bool usePassword_ = true;
};

TEST_F(StandInServeTest, InfoAnswersOnlyWithThePassword) {
  start();
  usePassword_ = false;
  HttpAnswer none = call(HttpRequest::get("/api/info"));
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("WWW-Authenticate: Basic realm=\"Secure Area\""),
            std::string::npos);
  EXPECT_EQ(none.body,
            R"({"_tag":"UnauthorizedError","message":"Authentication required"})");
  EXPECT_EQ(call(HttpRequest::get("/api/info").withPassword("outra")).status,
            401);
  EXPECT_EQ(call(HttpRequest::get("/api/model").withPassword("outra")).status,
            401);

  HttpAnswer good = call(
      HttpRequest::get("/api/info").withPassword(kPassword).withoutDirectory());
  ASSERT_EQ(good.status, 200);
  simdjson::dom::parser parser;
  element info;
  ASSERT_FALSE(parser.parse(good.body).get(info)) << good.body;
  EXPECT_EQ(text(info, "version").rfind("2.", 0), 0u);
  EXPECT_EQ(number(info, "pid"), child_->pid());
}

TEST_F(StandInServeTest, WithoutPasswordNothingIsAuthenticated) {
  start({});
  usePassword_ = false;
  EXPECT_EQ(call(HttpRequest::get("/api/info")).status, 200);
  EXPECT_EQ(call(HttpRequest::get("/api/model")).status, 200);
  EXPECT_EQ(call(HttpRequest::get("/api/info").withPassword("qualquer")).status,
            200);
}

TEST_F(StandInServeTest, ApiCallsNeedTheDirectoryHeader) {
  start();
  EXPECT_EQ(call(HttpRequest::get("/api/model").withoutDirectory()).status,
            400);
  EXPECT_EQ(call(HttpRequest::get("/api/session").withoutDirectory()).status,
            400);
  EXPECT_EQ(call(HttpRequest::get("/api/info").withoutDirectory()).status, 200);
}

// As OpenCode's, a create takes what it is given: an unknown model, a body
// not declared as JSON, no directory header.
TEST_F(StandInServeTest, CreateIsLenient) {
  start();
  struct Case {
    const char* name;
    HttpRequest request;
    const char* model;  // the session's model as answered; "" for none
  } cases[] = {
      {"unknown model",
       HttpRequest::post("/api/session",
                         R"({"model":{"id":"x","providerID":"opencode"}})"),
       R"({"id":"x","providerID":"opencode","variant":"default"})"},
      {"body not declared as JSON",
       HttpRequest::post("/api/session", "{}").withContentType("text/plain"),
       ""},
      {"no directory header",
       HttpRequest::post("/api/session",
                         R"({"location":{"directory":"/tmp/x"}})")
           .withoutDirectory(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = call(c.request);
    ASSERT_EQ(a.status, 200) << a.body;
    simdjson::dom::parser parser;
    auto session = data(parser, a.body);
    ASSERT_TRUE(session.has_value()) << a.body;
    element model;
    if (*c.model) {
      ASSERT_FALSE((*session)["model"].get(model)) << a.body;
      EXPECT_EQ(simdjson::minify(model), c.model);
    } else {
      EXPECT_TRUE((*session)["model"].get(model)) << a.body;
    }
  }
}

TEST_F(StandInServeTest, ChunkedBodiesAreRefused) {
  start();
  int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  // "opencode:" and kPassword in base64.
  std::string auth = "Authorization: Basic b3BlbmNvZGU6czNuaGEtZG8tdGVzdGU=";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  } cases[] = {
      {"with the password",
       {auth, "x-opencode-directory: /tmp", "Content-Type: application/json"}},
      {"without it", {"Content-Type: application/json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four times the body cap: a server that read the body would take it all.
    auto got = nuvra::testing::streamChunked(port, false, "/api/session",
                                             c.headers, 32 << 20, 10s);
    EXPECT_EQ(got.status, 411);
    EXPECT_TRUE(got.stoppedReading) << got.sentAfter << " bytes taken";
  }
  EXPECT_EQ(call(HttpRequest::get("/api/info")).status, 200);
}

// The catalogue rule the connector applies to keep free chat models.
bool isFree(element m) {
  bool enabled = false;
  array cost;
  if (m["enabled"].get(enabled) || !enabled) return false;
  if (text(m, "status") != "active" || text(m, "type") != "chat") return false;
  std::string provider = text(m, "providerID");
  if (provider != "opencode" && provider != "opencode-go") return false;
  if (m["cost"].get(cost) || cost.size() == 0) return false;
  for (element entry : cost) {
    double in = 1, out = 1;
    if (entry["input"].get(in) || entry["output"].get(out)) return false;
    if (in != 0 || out != 0) return false;
  }
  return true;
}

TEST_F(StandInServeTest, CatalogueHoldsFreeAndPaidModelsWithVariants) {
  start();
  HttpAnswer a = call(HttpRequest::get("/api/model"));
  ASSERT_EQ(a.status, 200);
  simdjson::dom::parser parser;
  auto payload = data(parser, a.body);
  ASSERT_TRUE(payload.has_value()) << a.body;
  array models;
  ASSERT_FALSE(payload->get(models));
  // Beside the data, the folder the catalogue was read for.
  simdjson::dom::parser envelopeParser;
  element envelope;
  ASSERT_FALSE(envelopeParser.parse(a.body).get(envelope));
  EXPECT_EQ(text(envelope["location"], "directory"), "/tmp");
  std::set<std::string> free;
  int paid = 0, withVariants = 0;
  for (element m : models) {
    SCOPED_TRACE(simdjson::minify(m));
    EXPECT_NE(text(m, "id"), "<missing>");
    EXPECT_NE(text(m, "providerID"), "<missing>");
    EXPECT_NE(text(m, "name"), "<missing>");
    EXPECT_NE(text(m, "type"), "<missing>");
    EXPECT_NE(text(m, "status"), "<missing>");
    bool enabled;
    EXPECT_FALSE(m["enabled"].get(enabled));
    array variants, cost;
    ASSERT_FALSE(m["variants"].get(variants));
    for (element v : variants) EXPECT_NE(text(v, "id"), "<missing>");
    if (variants.size() > 0) ++withVariants;
    ASSERT_FALSE(m["cost"].get(cost));
    for (element c : cost) {
      double in, out;
      EXPECT_FALSE(c["input"].get(in));
      EXPECT_FALSE(c["output"].get(out));
    }
    if (isFree(m)) {
      free.insert(text(m, "providerID") + "/" + text(m, "id"));
    } else {
      ++paid;
    }
  }
  EXPECT_GT(paid, 0);
  EXPECT_GT(withVariants, 0);
  EXPECT_TRUE(free.count("opencode/mimo-v2.6-flash-free"));
  EXPECT_TRUE(free.count("opencode/longcat-2.5-free"));
  EXPECT_TRUE(free.count("opencode-go/mimo-v2.6-flash-free"));
}

TEST_F(StandInServeTest, EmptyCatalogueReadsComeFirstWhenAsked) {
  start(
      {{"OPENCODE_PASSWORD", kPassword}, {"STANDIN_EMPTY_CATALOG_READS", "2"}});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    simdjson::dom::parser parser;
    HttpAnswer a = call(HttpRequest::get("/api/model"));
    auto payload = data(parser, a.body);
    ASSERT_TRUE(payload.has_value()) << a.body;
    array models;
    ASSERT_FALSE(payload->get(models));
    EXPECT_EQ(models.size() == 0, i < 2);
  }
}

TEST_F(StandInServeTest, CreatedSessionTakesPromptsAndListsMessages) {
  start();
  const std::string create =
      R"({"agent":"plan","location":{"directory":"/tmp/projeto"},)"
      R"("model":{"id":"longcat-2.5-free","providerID":"opencode"},)"
      R"("metadata":{"nuvraConnector":"0123abcd","nuvraConnectorMode":"plan"},)"
      R"("permissions":[{"action":"*","resource":"*","effect":"deny"}]})";
  HttpAnswer created = call(HttpRequest::post("/api/session", create));
  ASSERT_EQ(created.status, 200) << created.body;
  simdjson::dom::parser parser;
  auto session = data(parser, created.body);
  ASSERT_TRUE(session.has_value());
  std::string id = text(*session, "id");
  EXPECT_TRUE(std::regex_match(id, kSessionID)) << id;
  EXPECT_EQ(text(*session, "agent"), "plan");
  // A top-level session has no parent member, and no archive time while
  // it is not archived.
  element absent;
  EXPECT_TRUE((*session)["parentID"].get(absent));
  EXPECT_TRUE((*session)["time"]["archived"].get(absent));
  EXPECT_EQ(text((*session)["location"], "directory"), "/tmp/projeto");
  EXPECT_EQ(text((*session)["metadata"], "nuvraConnector"), "0123abcd");
  EXPECT_EQ(text((*session)["metadata"], "nuvraConnectorMode"), "plan");
  EXPECT_EQ(simdjson::minify((*session)["permissions"]),
            R"([{"action":"*","resource":"*","effect":"deny"}])");

  HttpAnswer read = call(HttpRequest::get("/api/session/" + id));
  ASSERT_EQ(read.status, 200);
  simdjson::dom::parser readParser;
  auto again = data(readParser, read.body);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text(*again, "id"), id);

  const std::string prompt = "  olá, \"mundo\" <b>\n";
  HttpAnswer sent =
      call(HttpRequest::post("/api/session/" + id + "/prompt",
                             R"({"text":"  olá, \"mundo\" <b>\n"})"));
  ASSERT_EQ(sent.status, 200) << sent.body;

  HttpAnswer list =
      call(HttpRequest::get("/api/session/" + id + "/message?limit=65"));
  ASSERT_EQ(list.status, 200);
  simdjson::dom::parser listParser;
  auto messages = data(listParser, list.body);
  ASSERT_TRUE(messages.has_value());
  array rows;
  ASSERT_FALSE(messages->get(rows));
  // The prompt, a step that only read a file, then the reply's text.
  ASSERT_EQ(rows.size(), 3u);
  element user = rows.at(0).value(), step = rows.at(1).value(),
          reply = rows.at(2).value();
  EXPECT_EQ(text(user, "type"), "user");
  EXPECT_EQ(text(user, "text"), prompt);
  EXPECT_TRUE(user["content"].get(absent));
  EXPECT_TRUE(user["agent"].get(absent));
  EXPECT_TRUE(user["time"]["completed"].get(absent));
  EXPECT_EQ(text(step, "type"), "assistant");
  EXPECT_TRUE(step["text"].get(absent));
  std::vector<std::string> kinds;
  array stepParts;
  ASSERT_FALSE(step["content"].get(stepParts));
  for (element part : stepParts) {
    kinds.push_back(text(part, "type"));
    EXPECT_TRUE(part["text"].get(absent) || text(part, "type") != "tool");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"reasoning", "tool"}));
  EXPECT_EQ(text(reply, "type"), "assistant");
  EXPECT_TRUE(reply["text"].get(absent));
  EXPECT_EQ(text(reply, "agent"), "plan");
  EXPECT_EQ(text(reply, "outcome"), "completed");
  EXPECT_EQ(text(reply["model"], "id"), "longcat-2.5-free");
  EXPECT_EQ(text(reply["model"], "providerID"), "opencode");
  int64_t started = number(reply["time"], "created");
  EXPECT_GT(started, 0);
  EXPECT_GE(number(reply["time"], "completed"), started);
  std::string replyText;
  array parts;
  ASSERT_FALSE(reply["content"].get(parts));
  for (element part : parts) {
    if (text(part, "type") == "text") replyText += text(part, "text");
  }
  EXPECT_NE(replyText.find(prompt), std::string::npos) << replyText;

  HttpAnswer one =
      call(HttpRequest::get("/api/session/" + id + "/message?limit=1"));
  simdjson::dom::parser oneParser;
  auto last = data(oneParser, one.body);
  ASSERT_TRUE(last.has_value());
  array lastRows;
  ASSERT_FALSE(last->get(lastRows));
  ASSERT_EQ(lastRows.size(), 1u);
  EXPECT_EQ(text(lastRows.at(0).value(), "type"), "assistant");

  HttpAnswer sessions =
      call(HttpRequest::get("/api/session?limit=100&archived=false"));
  ASSERT_EQ(sessions.status, 200);
  for (const HttpAnswer* listed : {&list, &sessions}) {
    simdjson::dom::parser envelopeParser;
    element envelope, cursor;
    ASSERT_FALSE(envelopeParser.parse(listed->body).get(envelope));
    EXPECT_FALSE(envelope["cursor"]["next"].get(cursor)) << listed->body;
  }
  simdjson::dom::parser sessionsParser;
  auto all = data(sessionsParser, sessions.body);
  ASSERT_TRUE(all.has_value());
  array items;
  ASSERT_FALSE(all->get(items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text(items.at(0).value(), "id"), id);
}

TEST_F(StandInServeTest, InterruptEndsARunningReply) {
  start({{"OPENCODE_PASSWORD", kPassword}, {"STANDIN_PROMPT_PENDING", "1"}});
  HttpAnswer created =
      call(HttpRequest::post("/api/session", R"({"agent":"build"})"));
  ASSERT_EQ(created.status, 200) << created.body;
  simdjson::dom::parser parser;
  auto session = data(parser, created.body);
  ASSERT_TRUE(session.has_value());
  std::string id = text(*session, "id");
  // Without a directory in the body the header's folder is the session's.
  EXPECT_EQ(text((*session)["location"], "directory"), "/tmp");
  element absent;
  ASSERT_EQ(call(HttpRequest::post("/api/session/" + id + "/prompt",
                                   R"({"text":"demore"})"))
                .status,
            200);

  auto messages = [&](simdjson::dom::parser& p, array& rows) {
    HttpAnswer a = call(HttpRequest::get("/api/session/" + id + "/message"));
    auto payload = data(p, a.body);
    ASSERT_TRUE(payload.has_value());
    ASSERT_FALSE(payload->get(rows));
  };
  simdjson::dom::parser before;
  array rows;
  messages(before, rows);
  ASSERT_EQ(rows.size(), 3u);
  // The reply's step runs: no completion time, its text part still empty.
  EXPECT_TRUE(rows.at(2).value()["time"]["completed"].get(absent));
  EXPECT_EQ(text(rows.at(2).value()["content"].at(0).value(), "text"), "");

  // A POST without a body and without a length is answered at once.
  HttpAnswer stopped =
      call(HttpRequest::post("/api/session/" + id + "/interrupt"));
  EXPECT_EQ(stopped.status, 200) << stopped.body;

  simdjson::dom::parser after;
  messages(after, rows);
  ASSERT_EQ(rows.size(), 4u);
  element reply = rows.at(2).value(), idle = rows.at(3).value();
  EXPECT_EQ(text(reply, "outcome"), "interrupted");
  EXPECT_GT(number(reply["time"], "completed"), 0);
  EXPECT_EQ(text(idle, "type"), "idle");
}

TEST_F(StandInServeTest, MalformedCallsAreRefused) {
  start();
  struct Case {
    const char* name;
    HttpRequest request;
    long status;
  } cases[] = {
      {"prompt not declared as JSON",
       HttpRequest::post("/api/session/ses_AAAAAAAAAAAA/prompt", "{}")
           .withContentType("text/plain"),
       415},
      {"body not an object", HttpRequest::post("/api/session", "[1]"), 400},
      {"session id that does not begin with ses",
       HttpRequest::get("/api/session/nonsense"), 400},
      {"relative directory",
       HttpRequest::post("/api/session", R"({"location":{"directory":"rel"}})"),
       400},
      {"agent of a wrong type",
       HttpRequest::post("/api/session", R"({"agent":7})"), 400},
      {"prompt without text",
       HttpRequest::post("/api/session/ses_AAAAAAAAAAAA/prompt",
                         R"({"text":""})"),
       400},
      {"prompt to an unknown session",
       HttpRequest::post("/api/session/ses_AAAAAAAAAAAA/prompt",
                         R"({"text":"oi"})"),
       404},
      {"unknown session", HttpRequest::get("/api/session/ses_AAAAAAAAAAAA"),
       404},
      {"messages of an unknown session",
       HttpRequest::get("/api/session/ses_AAAAAAAAAAAA/message?limit=65"), 404},
      {"interrupt of an unknown session",
       HttpRequest::post("/api/session/ses_AAAAAAAAAAAA/interrupt"), 404},
      {"limit not a number", HttpRequest::get("/api/session?limit=cem"), 400},
      {"limit zero", HttpRequest::get("/api/session?limit=0"), 400},
      {"archived not a boolean", HttpRequest::get("/api/session?archived=no"),
       400},
      {"unknown path", HttpRequest::get("/api/nothing"), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = call(c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    simdjson::dom::parser parser;
    element root;
    std::string_view error;
    ASSERT_FALSE(parser.parse(a.body).get(root)) << a.body;
    EXPECT_FALSE(root["_tag"].get(error)) << a.body;
    EXPECT_FALSE(root["message"].get(error)) << a.body;
  }
}

TEST_F(StandInServeTest, InitialStateIsLoadedFromAFile) {
  testing::ScopedTempDir dir;
  std::string state = dir.file("state.json");
  testing::writeFile(state, R"({
    "sessions": [
      {"id": "ses_0123456789old", "title": "Antiga", "agent": "build",
       "location": {"directory": "/tmp/projeto"},
       "time": {"created": 1000, "updated": 2000, "archived": 0},
       "messages": [
         {"id": "msg_1", "type": "user", "text": "um", "time": {"created": 1000}},
         {"id": "msg_2", "type": "assistant", "text": "dois", "agent": "build",
          "model": {"id": "m", "providerID": "p"},
          "time": {"created": 1001, "completed": 1500},
          "content": [{"type": "text", "text": " e três"}]},
         {"id": "msg_3", "type": "idle", "outcome": "interrupted"}
       ]},
      {"id": "ses_0123456789new", "title": "Nova", "agent": "plan",
       "location": {"directory": "/tmp/projeto"},
       "time": {"created": 3000, "updated": 4000}},
      {"id": "ses_0123456789sub", "parentID": "ses_0123456789new",
       "agent": "plan", "time": {"created": 3500, "updated": 3500}},
      {"id": "ses_0123456789arc", "agent": "build",
       "time": {"created": 10, "updated": 5000, "archived": 6000}}
    ],
    "models": [
      {"id": "so-um", "providerID": "opencode", "name": "Só um", "type": "chat",
       "status": "active", "enabled": true, "variants": [{"id": "high"}],
       "cost": [{"input": 0, "output": 0}]}
    ]
  })");
  start({{"OPENCODE_PASSWORD", kPassword}}, {"--state", state});

  auto ids = [&](const std::string& path) {
    std::vector<std::string> out;
    simdjson::dom::parser parser;
    HttpAnswer a = call(HttpRequest::get(path));
    auto payload = data(parser, a.body);
    array items;
    if (payload && !payload->get(items)) {
      for (element s : items) out.push_back(text(s, "id"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("/api/session?limit=100&archived=false"),
            (V{"ses_0123456789new", "ses_0123456789sub", "ses_0123456789old"}));
  EXPECT_EQ(ids("/api/session?archived=true"), (V{"ses_0123456789arc"}));
  EXPECT_EQ(ids("/api/session?limit=1"), (V{"ses_0123456789arc"}));
  EXPECT_EQ(ids("/api/session/ses_0123456789old/message?limit=65"),
            (V{"msg_1", "msg_2", "msg_3"}));
  EXPECT_EQ(ids("/api/session/ses_0123456789old/message?limit=2"),
            (V{"msg_2", "msg_3"}));
  EXPECT_EQ(ids("/api/model"), (V{"so-um"}));

  simdjson::dom::parser parser;
  HttpAnswer sub = call(HttpRequest::get("/api/session/ses_0123456789sub"));
  auto session = data(parser, sub.body);
  ASSERT_TRUE(session.has_value()) << sub.body;
  EXPECT_EQ(text(*session, "parentID"), "ses_0123456789new");

  simdjson::dom::parser messageParser;
  HttpAnswer msgs =
      call(HttpRequest::get("/api/session/ses_0123456789old/message"));
  auto rows = data(messageParser, msgs.body);
  ASSERT_TRUE(rows.has_value());
  element reply = rows->at(1).value();
  EXPECT_EQ(text(reply, "text"), "dois");
  EXPECT_EQ(text(reply["model"], "providerID"), "p");
  EXPECT_EQ(number(reply["time"], "completed"), 1500);
  EXPECT_EQ(text(reply["content"].at(0).value(), "text"), " e três");
}

TEST(StandInStateTest, UnusableStateFileEndsServeBeforeListening) {
  testing::ScopedTempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file does not exist
  } cases[] = {
      {"missing file", std::nullopt},
      {"not JSON", "{sessions"},
      {"sessions not a list", R"({"sessions": {}})"},
      {"session without id", R"({"sessions": [{"title": "x"}]})"},
      {"repeated id", R"({"sessions": [{"id": "ses_a"}, {"id": "ses_a"}]})"},
      {"archived as text",
       R"({"sessions": [{"id": "ses_a", "time": {"archived": "1"}}]})"},
      {"models not a list", R"({"models": {}})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("state" + std::to_string(n++) + ".json");
    if (c.content) testing::writeFile(path, *c.content);
    Child child({"serve", "--hostname", "127.0.0.1", "--port", "0"},
                {{"STANDIN_STATE", path}});
    std::string out;
    EXPECT_TRUE(exitedWith(child.finish(&out), 1));
    EXPECT_EQ(out.find("listening"), std::string::npos);
  }
}

TEST_F(StandInServeTest, ServesOnTheIPv6Loopback) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool usable = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr),
                                   sizeof addr) == 0;
  if (probe >= 0) close(probe);
  if (!usable) GTEST_SKIP() << "no IPv6 loopback here";
  start({{"OPENCODE_PASSWORD", kPassword}}, {}, "::1");
  EXPECT_EQ(call(HttpRequest::get("/api/info")).status, 200);
}

TEST_F(StandInServeTest, RequestLogRecordsEachCall) {
  testing::ScopedTempDir dir;
  std::string log = dir.file("requests.jsonl");
  start({{"OPENCODE_PASSWORD", kPassword}, {"STANDIN_LOG", log}});
  call(HttpRequest::get("/api/model"));
  call(HttpRequest::post("/api/session", R"({"agent":"plan"})"));
  // The log line is written after the answer went out; stopping the server
  // waits for the worker that writes it.
  EXPECT_TRUE(exitedWith(child_->signal(SIGTERM), 0));
  std::string lines = testing::readFile(log);
  std::vector<std::string> split;
  for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos;
       at = nl + 1) {
    split.push_back(lines.substr(at, nl - at));
  }
  ASSERT_EQ(split.size(), 2u) << lines;
  simdjson::dom::parser parser;
  element first, second;
  ASSERT_FALSE(parser.parse(split[0]).get(first));
  EXPECT_EQ(text(first, "method"), "GET");
  EXPECT_EQ(text(first, "target"), "/api/model");
  EXPECT_EQ(text(first, "directory"), "/tmp");
  EXPECT_TRUE(first["contentType"].is_null());
  EXPECT_EQ(number(first, "status"), 200);
  simdjson::dom::parser parser2;
  ASSERT_FALSE(parser2.parse(split[1]).get(second));
  EXPECT_EQ(text(second, "method"), "POST");
  EXPECT_EQ(text(second, "contentType"), "application/json");
  EXPECT_EQ(text(second, "body"), R"({"agent":"plan"})");
  bool auth = false;
  EXPECT_FALSE(second["authorization"].get(auth));
  EXPECT_TRUE(auth);
}

TEST_F(StandInServeTest, StopSignalsEndTheServerCleanly) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    start();
    // A connection kept open must not hold the server up.
    EXPECT_EQ(call(HttpRequest::get("/api/info")).status, 200);
    EXPECT_TRUE(exitedWith(child_->signal(signo), 0));
    child_.reset();
  }
}

TEST_F(StandInServeTest, SignalDuringASlowStartEndsIt) {
  Child child({"serve", "--hostname", "127.0.0.1", "--port", "0"},
              {{"STANDIN_START_DELAY_MS", "60000"}});
  EXPECT_TRUE(child.stillRunningAfter(200ms));
  // On a busy machine the signal may come before the stand-in has taken
  // over SIGTERM, and then ends it the default way; either end is prompt.
  auto status = child.signal(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(exitedWith(status, 0) ||
              (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM));
}

TEST_F(StandInServeTest, PortInUseEndsAtOnce) {
  start();
  std::string port = base_.substr(base_.rfind(':') + 1);
  Child second({"serve", "--hostname", "127.0.0.1", "--port", port}, {});
  std::string out;
  EXPECT_TRUE(exitedWith(second.finish(&out), 1));
  EXPECT_EQ(out, "");
}

// --- faults played on request ---------------------------------------------

TEST_F(StandInServeTest, ControlFileSwitchesFaultsWhileServing) {
  testing::ScopedTempDir dir;
  const std::string control = dir.file("control");
  start({{"OPENCODE_PASSWORD", kPassword}, {"STANDIN_CONTROL", control}});
  auto info = [&] { return call(HttpRequest::get("/api/info")); };
  ASSERT_EQ(info().status, 200);

  testing::writeFile(control, "unauthorized\n");
  EXPECT_EQ(info().status, 401);
  EXPECT_EQ(call(HttpRequest::get("/api/model")).status, 401);

  testing::writeFile(control, "garbage");
  HttpAnswer garbage = call(HttpRequest::get("/api/session"));
  EXPECT_EQ(garbage.status, 200);
  simdjson::dom::parser parser;
  element ignored;
  EXPECT_TRUE(parser.parse(garbage.body).get(ignored)) << garbage.body;

  // A stalled answer comes once the word changes.
  testing::writeFile(control, "stall");
  auto held = std::async(std::launch::async, info);
  // Announced while it is held.
  EXPECT_EQ(child_->readLine(), "held GET /api/info");
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  testing::writeFile(control, "none");
  ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(held.get().status, 200);

  // An unknown word plays no fault.
  testing::writeFile(control, "tremor");
  EXPECT_EQ(info().status, 200);
}

TEST_F(StandInServeTest, StalledAnswersDoNotHoldUpTheEnd) {
  start({{"OPENCODE_PASSWORD", kPassword}, {"STANDIN_FAULT", "stall"}});
  auto held = std::async(std::launch::async,
                         [&] { return call(HttpRequest::get("/api/info")); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(exitedWith(child_->signal(SIGTERM), 0));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  child_.reset();
  ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
}

TEST(StandInStateTest, UnknownFaultInTheEnvironmentEndsServe) {
  Child bad({"serve", "--port", "0"}, {{"STANDIN_FAULT", "tremor"}});
  EXPECT_TRUE(exitedWith(bad.finish(nullptr), 2));
}

TEST_F(StandInServeTest, FaultFromTheEnvironmentCountsWithoutAControlFile) {
  testing::ScopedTempDir dir;
  start({{"OPENCODE_PASSWORD", kPassword},
         {"STANDIN_FAULT", "unauthorized"},
         {"STANDIN_CONTROL", dir.file("control")}});
  EXPECT_EQ(call(HttpRequest::get("/api/info")).status, 401);
  testing::writeFile(dir.file("control"), "none");
  EXPECT_EQ(call(HttpRequest::get("/api/info")).status, 200);
}

}  // namespace
}  // namespace nuvra
