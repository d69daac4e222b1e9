#include "support/running_connector.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "core/owned_fd.h"
#include "support/temp_dir.h"

namespace nuvra::testing {

std::string testConnectorPath() {
  return NUVRA_BUILD_DIR "/nuvra-connector-testing";
}

RunningConnector::RunningConnector(Options options) {
  ProcessSpec spec;
  spec.program =
      options.program.empty() ? testConnectorPath() : options.program;
  spec.args = std::move(options.args);
  spec.inheritEnv = false;
  spec.env = std::move(options.env);
  spec.in = Stdio::kPipe;
  spec.out = Stdio::kPipe;
  spec.err = Stdio::kPipe;
  auto started = Process::start(spec);
  if (!started) {
    ADD_FAILURE() << "cannot start " << spec.program << ": "
                  << started.error().text();
    streamsOpen_ = 0;
    return;
  }
  process_ = std::move(*started);
  auto stop = makePipe();
  if (stop) stop_ = std::move(*stop);
  int out = process_.stdoutPipe().release();
  int err = process_.stderrPipe().release();
  outThread_ = std::thread([this, out] { drain(out, &out_); });
  errThread_ = std::thread([this, err] { drain(err, &err_); });
}

RunningConnector::~RunningConnector() {
  if (process_.valid() && !process_.tryWait()) process_.kill();
  process_.stdinPipe().reset();
  if (process_.valid()) (void)process_.wait(CancelToken());
  stopReading();
}

void RunningConnector::stopReading() {
  // A child of the program that outlived it may still hold its streams.
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5),
                 [&] { return streamsOpen_ == 0; });
  }
  stop_.write.reset();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void RunningConnector::drain(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents != 0 && fds[0].revents == 0)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --streamsOpen_;
  cv_.notify_all();
}

void RunningConnector::type(std::string_view text) {
  if (!process_.stdinPipe()) return;
  (void)writeAll(process_.stdinPipe().get(), text);
}

void RunningConnector::closeInput() { process_.stdinPipe().reset(); }

void RunningConnector::signal(int sig) {
  if (process_.valid() && !process_.tryWait()) ::kill(process_.pid(), sig);
}

bool RunningConnector::waitFor(const std::string* stream, std::string_view text,
                               int n, std::chrono::milliseconds within) {
  auto found = [&] {
    int seen = 0;
    for (auto at = stream->find(text); at != std::string::npos && seen < n;
         at = stream->find(text, at + text.size())) {
      ++seen;
    }
    return seen >= n;
  };
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] {
    return found() || streamsOpen_ == 0;
  }) && found();
}

bool RunningConnector::waitForOut(std::string_view text,
                                  std::chrono::milliseconds within) {
  return waitFor(&out_, text, 1, within);
}

bool RunningConnector::waitForErr(std::string_view text,
                                  std::chrono::milliseconds within) {
  return waitFor(&err_, text, 1, within);
}

bool RunningConnector::waitForOutCount(std::string_view text, int n,
                                       std::chrono::milliseconds within) {
  return waitFor(&out_, text, n, within);
}

std::optional<int> RunningConnector::waitExit(std::chrono::milliseconds within) {
  if (!process_.valid()) return std::nullopt;
  CancelToken limit = CancelToken().withTimeout(within);
  auto status = process_.wait(limit);
  // Everything the program wrote is read before the answer.
  stopReading();
  if (!status || !status->exited()) return std::nullopt;
  return status->code;
}

std::string RunningConnector::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string RunningConnector::err() {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<ProcessEntry> childrenOf(pid_t parent) {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "cannot list /proc";
    return out;
  }
  while (dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    // "pid (name) state ppid ...": the name may hold spaces and
    // parentheses, so the fields after it are found from the last ")".
    // A process that ended after the listing reads as empty (read fails
    // with ESRCH, which a stream iterator would throw).
    const std::string stat = readFile("/proc/" + std::string(name) + "/stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcessEntry p;
    pid_t ppid = 0;
    if (!(rest >> p.state >> ppid) || ppid != parent) continue;
    p.pid = static_cast<pid_t>(std::stol(std::string(name)));
    p.name = stat.substr(open + 1, close - open - 1);
    out.push_back(std::move(p));
  }
  ::closedir(proc);
  return out;
}

bool waitGone(pid_t pid, std::chrono::milliseconds within) {
  // A process descriptor becomes readable when the process ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(within.count()));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0;
}

}  // namespace nuvra::testing
