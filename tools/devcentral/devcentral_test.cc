// The built nuvra-devcentral as a script runs it: its command line, the
// line that tells where everything is, the files it makes, its request log,
// and its end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "central/client.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/line_reader.h"
#include "core/process.h"
#include "support/fake_https.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"
#include "tls.h"

namespace nuvra {
namespace {

using nuvra::testing::NoProxyEnv;
using nuvra::testing::RawClient;
using nuvra::testing::ScopedTempDir;
using namespace std::chrono_literals;

const std::string kProgram = NUVRA_BUILD_DIR "/nuvra-devcentral";
// Generous: sanitizer builds start slowly on a busy machine.
constexpr auto kBound = 20s;

// What the start line says.
struct Started {
  std::string central;
  int64_t httpsPort = 0;
  std::string app;
  int64_t appPort = 0;
  std::string ca;
  std::string data;
  std::string page;
  std::string token;
};

Status decodeStarted(const json::Value& v, Started& out) {
  static const json::Fields<Started> kFields{
      {"central", &Started::central}, {"httpsPort", &Started::httpsPort},
      {"app", &Started::app},         {"appPort", &Started::appPort},
      {"ca", &Started::ca},           {"data", &Started::data},
      {"page", &Started::page},       {"token", &Started::token},
  };
  return kFields.decode(v, out);
}

// A running nuvra-devcentral with its output on pipes; killed when the
// object goes away.
class Running {
 public:
  // With env set, it is the child's whole environment.
  explicit Running(
      std::vector<std::string> args,
      std::optional<std::vector<std::pair<std::string, std::string>>> env =
          std::nullopt) {
    ProcessSpec spec;
    spec.program = kProgram;
    spec.args = std::move(args);
    if (env) {
      spec.inheritEnv = false;
      spec.env = std::move(*env);
    }
    spec.out = Stdio::kPipe;
    spec.err = Stdio::kPipe;
    spec.cancel = token_;
    auto p = Process::start(spec);
    EXPECT_TRUE(p) << p.error().text();
    if (p) process_ = std::move(*p);
  }

  // The start line, decoded; none when the program printed none.
  std::optional<Started> startLine() {
    auto line = nextLine();
    if (!line) return std::nullopt;
    Started s;
    if (!json::decodeText<Started>(*line, s, decodeStarted))
      return std::nullopt;
    return s;
  }

  // The next line on standard output; none at its end.
  std::optional<std::string> nextLine() {
    if (!lines_) {
      lines_ = std::make_unique<LineReader>(process_.stdoutPipe().get());
    }
    auto line = lines_->readLine(token_);
    if (!line || !*line) return std::nullopt;
    return **line;
  }

  pid_t pid() const { return process_.pid(); }

  // Sends SIGTERM; the exit status and everything on standard error.
  std::pair<std::optional<ExitStatus>, std::string> terminate() {
    ::kill(process_.pid(), SIGTERM);
    return finish();
  }

  std::pair<std::optional<ExitStatus>, std::string> finish() {
    std::string err;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(process_.stderrPipe().get(), buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
    auto status = process_.wait(token_);
    if (!status) return {std::nullopt, err};
    return {*status, err};
  }

 private:
  CancelToken token_ = CancelToken().withTimeout(kBound);
  Process process_;
  // Kept between lines: it may have read past the last one.
  std::unique_ptr<LineReader> lines_;
};

// The process's peak resident memory in MB; none without /proc.
std::optional<long> peakMemoryMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return std::nullopt;
}

int mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class DevcentralProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a{"--data", dir_.file("data"), "--https-port",
                               "0",      "--app-port",      "0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  Result<reply> start(const Started& s) {
    cloudOptions o;
    o.origin = s.central;
    o.caFile = s.ca;
    return cloud(o).send(
        CancelToken().withTimeout(kBound), "/start",
        json::Map().set("name", "Mac").set("platform", "linux"), "");
  }

  NoProxyEnv noProxy_;
  ScopedTempDir dir_;
};

TEST_F(DevcentralProgramTest, TellsWhereItIsServesAndEndsOnTerm) {
  Running central(args());
  auto s = central.startLine();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->central, "https://127.0.0.1:" + std::to_string(s->httpsPort));
  EXPECT_EQ(s->app, "http://127.0.0.1:" + std::to_string(s->appPort) + "/");
  EXPECT_EQ(s->data, dir_.file("data"));
  EXPECT_EQ(s->ca, dir_.file("data/ca.pem"));
  // The simulator's address carries the token that the data folder keeps.
  EXPECT_EQ(s->token, dir_.file("data/app-token"));
  std::string token = nuvra::testing::readFile(s->token);
  ASSERT_FALSE(token.empty());
  token.pop_back();  // its line feed
  EXPECT_EQ(s->page, s->app + "#t=" + token);
  auto second = central.nextLine();

  struct Case {
    const char* file;
    int mode;
  } files[] = {{"data", 0700},
               {"data/ca.pem", 0644},
               {"data/ca-key.pem", 0600},
               {"data/server.pem", 0644},
               {"data/server-key.pem", 0600},
               {"data/central.db", 0600},
               {"data/app-token", 0600}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    EXPECT_EQ(mode(dir_.file(f.file)), f.mode);
  }

  // The connector's client, trusting the printed authority, is served.
  auto r = start(*s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(validCode(r->Code));

  auto [status, err] = central.terminate();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  // The page's address holds the app token: on standard output only, never
  // in the log on standard error.
  EXPECT_EQ(second, "nuvra-devcentral: phone simulator at " + s->page);
  EXPECT_EQ(err.find(s->page), std::string::npos) << err;
  EXPECT_EQ(err.find(token), std::string::npos) << err;
  EXPECT_NE(err.find("made a local certificate authority: " + s->ca),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" POST /mobile-api/accounts/connectors/start 200 "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(r->Secret), std::string::npos);

  // A second start keeps the authority and the state.
  std::string ca = nuvra::testing::readFile(s->ca);
  Running again(args({"--quiet"}));
  auto s2 = again.startLine();
  ASSERT_TRUE(s2);
  cloudOptions o;
  o.origin = s2->central;
  o.caFile = s2->ca;
  auto poll = cloud(o).send(CancelToken().withTimeout(kBound), "/poll",
                            json::Map().set("id", r->ID), r->Secret);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_FALSE(poll->Paired);
  auto [status2, err2] = again.terminate();
  ASSERT_TRUE(status2);
  EXPECT_EQ(*status2, (ExitStatus{0, 0}));
  EXPECT_EQ(nuvra::testing::readFile(s->ca), ca);
  EXPECT_EQ(err2.find("certificate authority"), std::string::npos) << err2;
  // --quiet: no request log.
  EXPECT_EQ(err2.find(" POST "), std::string::npos) << err2;
}

TEST_F(DevcentralProgramTest, DataFolderDefaultsToTheUsersDataHome) {
  std::string home = dir_.file("home");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  } cases[] = {
      {"XDG_DATA_HOME",
       {{"HOME", home}, {"XDG_DATA_HOME", dir_.file("xdg")}},
       dir_.file("xdg/nuvra-devcentral")},
      {"relative XDG_DATA_HOME is ignored",
       {{"HOME", home}, {"XDG_DATA_HOME", "xdg"}},
       home + "/.local/share/nuvra-devcentral"},
      {"HOME alone", {{"HOME", home}}, home + "/.local/share/nuvra-devcentral"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running central({"--https-port", "0", "--app-port", "0", "--quiet"}, c.env);
    auto s = central.startLine();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, c.want);
    EXPECT_EQ(s->ca, c.want + "/ca.pem");
    EXPECT_EQ(mode(c.want), 0700);
    auto [status, err] = central.terminate();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << err;
  }
}

TEST_F(DevcentralProgramTest, PortInUseEndsWithStatus1) {
  Running first(args());
  auto s = first.startLine();
  ASSERT_TRUE(s);
  Running second({"--data", dir_.file("other"), "--https-port",
                  std::to_string(s->httpsPort), "--app-port", "0"});
  EXPECT_FALSE(second.startLine());
  auto [status, err] = second.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{1, 0}));
  EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
}

TEST_F(DevcentralProgramTest, SecondCentralOnTheSameFolderEndsWithStatus1) {
  Running first(args());
  auto s = first.startLine();
  ASSERT_TRUE(s);
  std::string ca = nuvra::testing::readFile(s->ca);
  Running second(args());
  EXPECT_FALSE(second.startLine());
  auto [status, err] = second.finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{1, 0}));
  EXPECT_NE(err.find("another central is using the data folder"),
            std::string::npos)
      << err;
  // It left the first one's files alone.
  EXPECT_EQ(nuvra::testing::readFile(s->ca), ca);
}

TEST_F(DevcentralProgramTest, FolderOrFilesThatOthersControlEndWithStatus1) {
  struct Case {
    const char* name;
    const char* file;  // named in the message
    std::function<void(const std::string& data)> spoil;
  } cases[] = {
      {"folder open to others", "data",
       [](const std::string& d) { ::chmod(d.c_str(), 0755); }},
      {"database readable by others", "data/central.db",
       [](const std::string& d) {
         ::chmod((d + "/central.db").c_str(), 0644);
       }},
      {"authority key as a link", "data/ca-key.pem",
       [](const std::string& d) {
         std::string key = d + "/ca-key.pem";
         ::rename(key.c_str(), (d + "/../elsewhere.pem").c_str());
         ::symlink((d + "/../elsewhere.pem").c_str(), key.c_str());
       }},
      {"authority certificate writable by the group", "data/ca.pem",
       [](const std::string& d) { ::chmod((d + "/ca.pem").c_str(), 0664); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string data = dir.file("data");
    {
      Running made(
          {"--data", data, "--https-port", "0", "--app-port", "0", "--quiet"});
      ASSERT_TRUE(made.startLine());
      EXPECT_TRUE(made.terminate().first);
    }
    c.spoil(data);
    Running again({"--data", data, "--https-port", "0", "--app-port", "0"});
    EXPECT_FALSE(again.startLine());
    auto [status, err] = again.finish();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{1, 0}));
    EXPECT_NE(err.find(dir.file(c.file) + ": "), std::string::npos) << err;
  }
}

// A certificate and key from an authority of the caller's (here one made
// the central's own way, in a folder of its own) are what the HTTPS port
// serves; the data folder then gets no authority of the central's.
TEST_F(DevcentralProgramTest, GivenCertificateIsServedInsteadOfItsOwn) {
  std::string other = dir_.file("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  auto given = devcentral::ensureTls(other);
  ASSERT_TRUE(given) << given.error().text();

  Running central(
      args({"--cert", given->serverCert, "--key", given->serverKey}));
  auto s = central.startLine();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ca, "");  // null: the central knows no authority for it
  Started trusting = *s;
  trusting.ca = given->caCert;
  auto r = start(trusting);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(validCode(r->Code));
  for (const char* file : {"ca.pem", "ca-key.pem", "server.pem",
                           "server-key.pem"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode(dir_.file(std::string("data/") + file)), -1);
  }
  auto [status, err] = central.terminate();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << err;
  EXPECT_EQ(err.find("certificate authority"), std::string::npos) << err;
}

TEST_F(DevcentralProgramTest, GivenCertificateOrKeyThatCannotBeTrustedEndWithStatus1) {
  struct Case {
    const char* name;
    const char* named;  // the file the message names
    std::function<void(const std::string& dir)> spoil;
    const char* cert = "server.pem";
    const char* key = "server-key.pem";
  } cases[] = {
      {"key readable by the group", "server-key.pem",
       [](const std::string& d) {
         ::chmod((d + "/server-key.pem").c_str(), 0640);
       }},
      {"key as a link", "server-key.pem",
       [](const std::string& d) {
         std::string key = d + "/server-key.pem";
         ::rename(key.c_str(), (d + "/elsewhere.pem").c_str());
         ::symlink((d + "/elsewhere.pem").c_str(), key.c_str());
       }},
      {"certificate writable by others", "server.pem",
       [](const std::string& d) {
         ::chmod((d + "/server.pem").c_str(), 0646);
       }},
      {"missing key", "server-key.pem",
       [](const std::string& d) { ::unlink((d + "/server-key.pem").c_str()); }},
      {"key of another certificate", "server.pem",
       [](const std::string&) {}, "server.pem", "ca-key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string other = dir.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_TRUE(devcentral::ensureTls(other));
    c.spoil(other);
    Running central({"--data", dir.file("data"), "--https-port", "0",
                     "--app-port", "0", "--cert", other + "/" + c.cert,
                     "--key", other + "/" + c.key});
    EXPECT_FALSE(central.startLine());
    auto [status, err] = central.finish();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{1, 0}));
    EXPECT_NE(err.find(other + "/" + c.named), std::string::npos) << err;
  }
}

TEST_F(DevcentralProgramTest, MalformedCommandLinesEndWithStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"unknown option", {"--port", "1"}},
      {"missing value", {"--data"}},
      {"port not a number", {"--https-port", "x"}},
      {"port too large", {"--app-port=65536"}},
      {"not a loopback address", {"--host", "0.0.0.0"}},
      {"lifetime over 600 s", {"--code-lifetime", "601"}},
      {"lifetime of 0 s", {"--code-lifetime", "0"}},
      {"certificate without its key", {"--cert", "/tmp/server.pem"}},
      {"key without its certificate", {"--key=/tmp/server-key.pem"}},
      {"empty certificate", {"--cert=", "--key", "/tmp/server-key.pem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec;
    spec.program = kProgram;
    spec.args = c.args;
    spec.out = Stdio::kCapture;
    spec.err = Stdio::kCapture;
    auto r = run(spec, CancelToken().withTimeout(kBound));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, (ExitStatus{2, 0}));
    EXPECT_NE(r->err.find("usage: nuvra-devcentral"), std::string::npos);
    EXPECT_EQ(r->out, "");
  }
}

// Whoever can reach the app port must not grow the central's memory with
// long header lines, nor keep the app API from answering with clients that
// send their headers slowly.
TEST_F(DevcentralProgramTest, LongOrSlowHeadersNeitherGrowItNorStallTheAppApi) {
  Running central(args({"--quiet"}));
  auto s = central.startLine();
  ASSERT_TRUE(s);
  std::string token = nuvra::testing::readFile(s->token);
  ASSERT_FALSE(token.empty());
  token.pop_back();
  auto appApi = [&] {
    httplib::Client c("127.0.0.1", static_cast<int>(s->appPort));
    c.set_read_timeout(std::chrono::seconds(10));
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get("/api/computers",
                   {{"Authorization", "Bearer " + token},
                    {"Host", "127.0.0.1:" + std::to_string(s->appPort)}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r && r->status == 200);
    return took;
  };
  auto before = peakMemoryMb(central.pid());

  // Eight clients, each one header line of 8 MB.
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([port = static_cast<int>(s->appPort)] {
      RawClient c(port);
      std::string piece(64 << 10, 'a');
      if (c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: ")) {
        for (int k = 0; k < 128 && c.send(piece); ++k) {
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_LT(appApi(), 3s);
  auto after = peakMemoryMb(central.pid());
  if (before && after) {
    EXPECT_LT(*after - *before, 24) << *before << " MB, then " << *after;
  }

  // Twenty clients that send one header line every 200 ms for 5 s: more
  // than the central has workers.
  std::atomic<bool> done{false};
  std::latch started(20);
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([port = static_cast<int>(s->appPort), &done, &started] {
      RawClient c(port);
      bool open = c.send("GET /api/computers HTTP/1.1\r\n");
      started.count_down();
      for (int k = 0; open && k < 25 && !done.load(); ++k) {
        std::this_thread::sleep_for(200ms);
        open = c.send("X-Slow: 1\r\n");
      }
    });
  }
  started.wait();  // each has connected and sent its first line
  EXPECT_LT(appApi(), 3s);
  done = true;
  for (auto& t : slow) t.join();
}

}  // namespace
}  // namespace nuvra
