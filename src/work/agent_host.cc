#include "work/agent_host.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/owned_fd.h"
#include "core/waitable.h"
#include "opencode/locate.h"
#include "work/views.h"

namespace nuvra {

// The child's pipes and a reader of its answer lines over a buffer of a
// fixed size. Used by one exchange task at a time; close() wakes a blocked
// task through `wake` before it drops the channel.
struct agentHost::channel {
  OwnedFd in;    // the child's standard input, our end (non-blocking)
  OwnedFd out;   // the child's standard output, our end (non-blocking)
  PipeFds wake;  // one byte written here ends every wait below
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::size_t start = 0;    // first byte not yet handed out
  std::size_t end = 0;      // one past the last byte read
  std::size_t scanned = 0;  // bytes from start known to hold no line feed
};

namespace {

// The answer of the script to one job. No declared member names: "status"
// and "data" in any letter case.
struct hostAnswer {
  int64_t Status = 0;
  json::RawValue Data;
};

Status decodeHostAnswer(const json::Value& v, hostAnswer& out) {
  static const json::Fields<hostAnswer> kFields{
      {"status", &hostAnswer::Status},
      {"data", &hostAnswer::Data},
  };
  return kFields.decode(v, out);
}

constexpr std::string_view kEffortVariants[] = {"low",   "medium", "high",
                                                "xhigh", "max",    "minimal"};

jobResult unavailable() { return errorResult(502, kAgentUnavailable); }

// Waits until fd is ready for `events`; false once the channel is woken or
// the wait fails.
bool waitReady(agentHost::channel& ch, int fd, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {ch.wake.read.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool writeLine(agentHost::channel& ch, std::string_view line) {
  while (!line.empty()) {
    auto n = writeSome(ch.in.get(), line);
    if (n) {
      line.remove_prefix(*n);
      continue;
    }
    int err = n.error().sysErrno();
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return false;
    if (!waitReady(ch, ch.in.get(), POLLOUT)) return false;
  }
  return true;
}

// The next line, without its line feed; valid until the next read. None
// at the end of output, on a failed read, when woken, or when the line
// with its line feed would not fit the buffer.
std::optional<std::string_view> readLine(agentHost::channel& ch) {
  for (;;) {
    const char* from = ch.buf.get() + ch.start + ch.scanned;
    std::size_t unscanned = ch.end - ch.start - ch.scanned;
    if (const void* nl = std::memchr(from, '\n', unscanned)) {
      std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(nl) - ch.buf.get());
      std::string_view line(ch.buf.get() + ch.start, at - ch.start);
      ch.start = at + 1;
      ch.scanned = 0;
      return line;
    }
    ch.scanned = ch.end - ch.start;
    if (ch.scanned == ch.cap) return std::nullopt;  // a longer line
    if (ch.start > 0) {
      std::memmove(ch.buf.get(), ch.buf.get() + ch.start, ch.scanned);
      ch.end = ch.scanned;
      ch.start = 0;
    }
    ssize_t n = ::read(ch.out.get(), ch.buf.get() + ch.end, ch.cap - ch.end);
    if (n > 0) {
      ch.end += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!waitReady(ch, ch.out.get(), POLLIN)) return std::nullopt;
  }
}

// One exchange, on a task of its own: the job line out, one answer line
// back. The answer goes into the slot in every case; a failed write or read,
// or a line that is no answer, leaves its status 0.
void runExchange(std::shared_ptr<agentHost::channel> ch, std::string line,
                 std::shared_ptr<Slot<jobResult>> slot) {
  jobResult answer;
  if (writeLine(*ch, line)) {
    if (auto got = readLine(*ch)) {
      if (auto parsed = parseHostAnswer(*got)) answer = std::move(*parsed);
    }
  }
  slot->offer(std::move(answer));
}

}  // namespace

std::optional<jobResult> parseHostAnswer(std::string_view line) {
  json::Parser parser;
  auto v = parser.parse(line);
  hostAnswer answer;
  if (!v || v->type() != json::Type::kObject || !decodeHostAnswer(*v, answer)) {
    return std::nullopt;
  }
  int64_t s = answer.Status;
  if (s != 200 && s != 400 && s != 502) return std::nullopt;
  return jobResult{static_cast<int>(s), std::move(answer.Data)};
}

Result<std::string> agentStateFolder(std::string_view state,
                                     std::string_view device,
                                     std::string_view root) {
  std::string bytes;
  bytes.reserve(device.size() + 1 + root.size());
  bytes.append(device);
  bytes.push_back('\0');
  bytes.append(root);
  auto digest = sha256Hex(bytes);
  if (!digest) return fail(std::move(digest.error()));
  return joinPath({state, *digest});
}

std::string modelReference(const freeRef& m) { return m.Provider + "/" + m.ID; }

std::string modelEfforts(const std::vector<catalogModel>& catalog) {
  std::map<std::string, std::vector<std::string>> efforts;
  for (const catalogModel& m : catalog) {
    std::vector<std::string> ids;
    for (const modelVariant& v : m.Variants) {
      if (std::ranges::find(kEffortVariants, v.ID) !=
          std::end(kEffortVariants)) {
        ids.push_back(v.ID);
      }
    }
    if (!ids.empty()) efforts[modelReference(m)] = std::move(ids);
  }
  if (efforts.empty()) return "";
  json::Writer w;
  json::writeMap(w, efforts,
                 [](json::Writer& out, const std::vector<std::string>& ids) {
                   out.beginArray();
                   for (const auto& id : ids) out.value(id);
                   out.endArray();
                 });
  return w.take();
}

agentHost::agentHost(std::string script, std::string state,
                     agentHostOptions options)
    : script_(std::move(script)),
      state_(std::move(state)),
      options_(std::move(options)) {}

agentHost::~agentHost() { close(); }

bool agentHost::running() const { return cmd_.valid(); }

Result<std::string> agentHost::interpreter(
    const project& p, const std::string& resolvedScript) const {
  // An interpreter inside the shared project (a virtual environment's
  // python3 there, say) would run the project's own start-up files in the
  // host. A virtual environment's python3 is often a link out of the
  // project, so its folder is checked as well as its resolved path.
  auto insideProject = [&p](const std::string& file) {
    return contains(p, file) || contains(p, dirName(file));
  };
  if (options_.bundledAgent == "yes") {
    std::string bundled =
        joinPath({dirName(resolvedScript), "python/bin/python3"});
    auto st = fileStatus(bundled);
    if (st && st->kind == FileKind::kRegular && !insideProject(bundled)) {
      return bundled;
    }
  }
  // Each folder of the search path on its own, so that a refused
  // interpreter gives way to the next one found.
  std::string path = options_.env("PATH").value_or("");
  // Asked at most once, and only where the answer matters.
  std::optional<bool> tools;
  auto commandLineTools = [&] {
    if (!tools) tools = options_.commandLineTools();
    return *tools;
  };
  Result<std::string> last;
  for (std::string_view name : {"python3", "python"}) {
    last = fail(Error(errExecNotFound,
                      "executável não encontrado: " + std::string(name)));
    for (std::string_view rest = path; !path.empty();) {
      std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      auto found = lookPath(name, dir.empty() ? "." : dir);
      if (found && !interpreterUsable(options_.os, *found, commandLineTools)) {
        found = fail(Error(errExecNotFound,
                           "executável não encontrado: " + std::string(name)));
      }
      if (found && !insideProject(*found)) return found;
      if (found) {
        last = fail(Error(errAgentOutsideProject));
      } else if (found.error().is(errExecDot)) {
        last = std::move(found);  // as the launcher, which stops there
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return last;
}

Status agentHost::start(const CancelToken& ctx, const project& p,
                        std::string_view device) {
  if (running()) return {};

  // A relative path would resolve against whatever the working folder is.
  if (!isAbsPath(script_)) return fail(Error(errAgentOutsideProject));
  auto script = resolvePath(script_);
  if (!script || !isAbsPath(*script) || contains(p, *script)) {
    return fail(Error(errAgentOutsideProject));
  }

  auto catalog = p.models(ctx);
  if (!catalog) return fail(std::move(catalog.error()));
  std::vector<freeRef> free = freeCatalog(*catalog);
  std::optional<freeRef> model = chooseFree(free, std::nullopt);
  if (!model) return fail(Error(errNoFreeModel));

  std::string opencode = p.executable;
  if (opencode.empty()) {
    auto found = findOpenCode(p.clients->options());
    if (!found) return fail(std::move(found.error()));
    opencode = std::move(*found);
  }

  auto folder = agentStateFolder(state_, device, p.root);
  if (!folder) return fail(std::move(folder.error()));

  auto python = interpreter(p, *script);
  if (!python) return fail(std::move(python.error()));

  ProcessSpec spec;
  spec.program = *python;
  spec.args = {"-I",
               "-u",
               *script,
               "--project",
               p.root,
               "--state",
               *folder,
               "--opencode",
               opencode,
               "--model",
               modelReference(*model)};
  for (const freeRef& m : free) {
    spec.args.push_back("--free-model");
    spec.args.push_back(modelReference(m));
  }
  if (std::string efforts = modelEfforts(*catalog); !efforts.empty()) {
    spec.args.push_back("--model-efforts");
    spec.args.push_back(std::move(efforts));
  }
  if (p.build) spec.args.push_back("--build");
  spec.in = Stdio::kPipe;
  spec.out = Stdio::kPipe;
  spec.err = Stdio::kInherit;
  spec.newProcessGroup = true;

  auto io = std::make_shared<channel>();
  auto wake = makePipe();
  if (!wake) return fail(std::move(wake.error()));
  io->wake = std::move(*wake);
  io->cap = std::max<std::size_t>(options_.lineCap, 1);
  io->buf = std::make_unique_for_overwrite<char[]>(io->cap);

  auto child = Process::start(spec);
  if (!child) return fail(std::move(child.error()));
  io->in = std::move(child->stdinPipe());
  io->out = std::move(child->stdoutPipe());
  for (int fd : {io->in.get(), io->out.get()}) {
    // The child is killed as the handle goes away on this way out.
    if (auto st = setNonBlocking(fd, true); !st) return fail(st.error());
  }
  cmd_ = std::move(*child);
  io_ = std::move(io);
  return {};
}

jobResult agentHost::call(const CancelToken& ctx, const project& p,
                          const workJob& job, std::string_view device) {
  if (!running() && !start(ctx, p, device)) return unavailable();
  if (exchange_.joinable()) exchange_.join();

  auto slot = std::make_shared<Slot<jobResult>>();
  std::string line = encodeWorkJob(job);
  line += '\n';
  try {
    exchange_ = std::thread(runExchange, io_, std::move(line), slot);
  } catch (const std::system_error&) {
    close();
    return unavailable();
  }

  waitFirst({slot.get(), &ctx});
  if (std::optional<jobResult> answer = slot->poll();
      answer && answer->Status != 0) {
    return std::move(*answer);
  }
  close();
  return unavailable();
}

void agentHost::close() {
  if (!running()) return;
  // The exchange task may be blocked on a pipe: wake it and wait for it
  // before the pipes go.
  char byte = 1;
  ssize_t ignored = ::write(io_->wake.write.get(), &byte, 1);
  (void)ignored;
  if (exchange_.joinable()) exchange_.join();

  // The end of its input is the script's signal to finish.
  io_->in.reset();
  auto until = std::chrono::steady_clock::now() + options_.closeWait;
  if (waitFirst({&cmd_.exited()}, until) != 0) {
    cmd_.kill();
    waitFirst({&cmd_.exited()});
  }
  cmd_ = Process();
  io_.reset();
}

}  // namespace nuvra
