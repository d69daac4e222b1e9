#include "store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/crypto.h"
#include "core/files.h"
#include "embedded.h"

namespace nuvra::devcentral {

struct Store::Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close_v2(handle); }
};

namespace {

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error(errStore, "sqlite: " + std::string(what) + ": " +
                             (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement. Values are bound in the order of the statement's
// "?" parameters.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  Stmt& text(std::string_view v) {
    check(sqlite3_bind_text64(s_, ++next_, v.data(), v.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
  }
  Stmt& integer(int64_t v) {
    check(sqlite3_bind_int64(s_, ++next_, v));
    return *this;
  }
  Stmt& integer(std::optional<int64_t> v) {
    if (!v) {
      check(sqlite3_bind_null(s_, ++next_));
      return *this;
    }
    return integer(*v);
  }
  Stmt& null() {
    check(sqlite3_bind_null(s_, ++next_));
    return *this;
  }

  // True with a row to read, false when the statement is done.
  Result<bool> step() {
    if (bindFailed_) return fail(sqliteError(db_, "bind"));
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqliteError(db_, "step"));
  }
  // Runs a statement that gives no rows.
  Status run() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }

  bool isNull(int col) const {
    return sqlite3_column_type(s_, col) == SQLITE_NULL;
  }
  std::string textAt(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(n))
             : std::string();
  }
  int64_t intAt(int col) const { return sqlite3_column_int64(s_, col); }
  std::optional<int64_t> optIntAt(int col) const {
    if (isNull(col)) return std::nullopt;
    return intAt(col);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) bindFailed_ = true;
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  int next_ = 0;
  bool bindFailed_ = false;
};

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s,
                         nullptr) != SQLITE_OK) {
    return fail(sqliteError(db, "prepare"));
  }
  return Stmt(db, s);
}

Status exec(sqlite3* db, std::string_view sql) {
  auto s = prepare(db, sql);
  if (!s) return fail(s.error());
  return s->run();
}

// Runs every statement of a script (the schema's steps), one prepared
// statement after the other.
Status execScript(sqlite3* db, std::string_view script) {
  const char* p = script.data();
  const char* end = script.data() + script.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail) !=
        SQLITE_OK) {
      return fail(sqliteError(db, "schema"));
    }
    if (raw == nullptr) break;  // only white space and comments were left
    Stmt s(db, raw);
    if (auto st = s.run(); !st) return st;
    p = tail;
  }
  return {};
}

// A transaction that takes the write lock at once; rolled back unless
// committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx() {
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  Status begin() {
    if (auto st = exec(db_, "BEGIN IMMEDIATE"); !st) return st;
    open_ = true;
    return {};
  }
  Status commit() {
    if (auto st = exec(db_, "COMMIT"); !st) return st;
    open_ = false;
    return {};
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

struct Step {
  int version;
  std::string_view sql;
};

// The schema's steps: each "-- version N" line starts step N.
std::vector<Step> schemaSteps() {
  constexpr std::string_view kMarker = "-- version ";
  std::vector<Step> steps;
  std::string_view text = kSchemaSql;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (line.starts_with(kMarker)) {
      if (!steps.empty()) {
        const char* start = steps.back().sql.data();
        steps.back().sql = std::string_view(start, text.data() + pos - start);
      }
      int v = std::atoi(std::string(line.substr(kMarker.size())).c_str());
      steps.push_back({v, text.substr(eol)});
    }
    pos = eol + 1;
  }
  return steps;
}

Result<int64_t> userVersion(sqlite3* db) {
  auto s = prepare(db, "PRAGMA user_version");
  if (!s) return fail(s.error());
  auto row = s->step();
  if (!row) return fail(row.error());
  return *row ? s->intAt(0) : 0;
}

Status migrate(sqlite3* db) {
  std::vector<Step> steps = schemaSteps();
  auto current = userVersion(db);
  if (!current) return fail(current.error());
  if (*current > schemaVersion()) {
    return fail(Error(errStoreVersion, "the database has schema version " +
                                           std::to_string(*current) +
                                           "; this build knows " +
                                           std::to_string(schemaVersion())));
  }
  for (const Step& step : steps) {
    Tx tx(db);
    if (auto st = tx.begin(); !st) return st;
    // Read again under the write lock: another process may have applied
    // the step meanwhile.
    auto now = userVersion(db);
    if (!now) return fail(now.error());
    if (*now >= step.version) continue;
    if (auto st = execScript(db, step.sql); !st) return st;
    // The version is this program's own number, not outside input.
    if (auto st =
            exec(db, "PRAGMA user_version = " + std::to_string(step.version));
        !st) {
      return st;
    }
    if (auto st = tx.commit(); !st) return st;
  }
  return {};
}

Result<std::string> randomHex(size_t bytes) {
  auto r = randomBytes(bytes);
  if (!r) return fail(r.error());
  return hexEncode(*r);
}

Result<std::string> newCode() {
  auto hex = randomHex(4);
  if (!hex) return fail(hex.error());
  std::string code;
  for (char c : *hex) {
    if (code.size() == 4) code += '-';
    code += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  return code;
}

constexpr std::string_view kMachineColumns =
    "SELECT m.id, m.name, m.platform, m.created_ms, m.paired_ms, "
    "m.revoked_ms, h.at_ms, h.opencode, h.workspace, h.persistent_agent, "
    "h.build FROM machines m LEFT JOIN heartbeats h ON h.machine_id = m.id ";

Machine readMachine(const Stmt& s) {
  Machine m;
  m.id = s.textAt(0);
  m.name = s.textAt(1);
  m.platform = s.textAt(2);
  m.createdMs = s.intAt(3);
  m.pairedMs = s.optIntAt(4);
  m.revokedMs = s.optIntAt(5);
  m.heartbeatMs = s.optIntAt(6);
  m.flags = {s.intAt(7) != 0, s.intAt(8) != 0, s.intAt(9) != 0,
             s.intAt(10) != 0};
  return m;
}

Result<std::optional<Machine>> machineWhere(sqlite3* db, std::string_view where,
                                            std::string_view id) {
  auto s = prepare(db, std::string(kMachineColumns) + std::string(where));
  if (!s) return fail(s.error());
  s->text(id);
  auto row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Machine>();
  return std::optional<Machine>(readMachine(*s));
}

constexpr std::string_view kJobColumns =
    "SELECT j.id, j.machine_id, j.work, j.sid, j.agent, j.text, j.model, "
    "j.key, j.target, j.after, j.delivery, j.state, j.created_ms, "
    "j.delivered_ms, r.status, r.data, r.received_ms, j.take_by_ms "
    "FROM jobs j LEFT JOIN results r ON r.job_id = j.id ";

// A job that is over, as a condition on a row of jobs with the time bound
// to its one parameter: done, or withdrawn (still queued when its time to
// be handed out passed).
constexpr std::string_view kFinished =
    "(state = 'done' OR (state = 'queued' AND take_by_ms <= ?))";

Result<JobRecord> readJob(const Stmt& s, int64_t nowMs) {
  JobRecord r;
  r.job.ID = s.textAt(0);
  r.machineId = s.textAt(1);
  r.job.Work = s.textAt(2);
  r.job.SID = s.textAt(3);
  r.job.Agent = s.textAt(4);
  r.job.Text = s.textAt(5);
  if (!s.isNull(6)) {
    freeRef model;
    if (auto st = json::decodeText<freeRef>(s.textAt(6), model, decodeFreeRef);
        !st) {
      return fail(Error(errStore, "stored model: " + st.error().text()));
    }
    r.job.Model = std::move(model);
  }
  r.job.Key = s.textAt(7);
  r.job.Target = s.textAt(8);
  r.job.After = s.intAt(9);
  r.job.Delivery = s.intAt(10);
  std::string state = s.textAt(11);
  r.takeByMs = s.optIntAt(17);
  r.state = state == "done"        ? JobState::kDone
            : state == "delivered" ? JobState::kDelivered
            : r.takeByMs && *r.takeByMs <= nowMs ? JobState::kWithdrawn
                                                 : JobState::kQueued;
  r.createdMs = s.intAt(12);
  r.deliveredMs = s.optIntAt(13);
  if (!s.isNull(14)) {
    r.status = static_cast<int>(s.intAt(14));
    auto data = json::RawValue::parse(s.textAt(15));
    if (!data)
      return fail(Error(errStore, "stored result: " + data.error().text()));
    r.data = std::move(*data);
    r.finishedMs = s.optIntAt(16);
  }
  return r;
}

}  // namespace

int schemaVersion() {
  static const int kVersion = [] {
    std::vector<Step> steps = schemaSteps();
    return steps.empty() ? 0 : steps.back().version;
  }();
  return kVersion;
}

std::string_view jobStateName(JobState s) {
  switch (s) {
    case JobState::kQueued:
      return "queued";
    case JobState::kDelivered:
      return "delivered";
    case JobState::kDone:
      return "done";
    case JobState::kWithdrawn:
      return "withdrawn";
  }
  return "queued";
}

Store::Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  // Made here first, so that the database (and SQLite's -wal and -shm
  // files, which take its mode) is private to the user.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fileError(errno, "abrir o banco de dados", path));
  ::close(fd);

  auto db = std::make_unique<Db>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  if (sqlite3_open_v2(path.c_str(), &db->handle, flags, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db->handle, "open " + path));
  }
  sqlite3* h = db->handle;
  sqlite3_extended_result_codes(h, 1);
  // Waits for another process's write lock instead of failing at once.
  sqlite3_busy_timeout(h, 5000);
  {
    auto s = prepare(h, "PRAGMA journal_mode = WAL");
    if (!s) return fail(s.error());
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row || s->textAt(0) != "wal") {
      return fail(Error(errStore, "sqlite: WAL mode is not available"));
    }
  }
  for (std::string_view pragma :
       {"PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    if (auto st = exec(h, pragma); !st) return fail(st.error());
  }
  if (auto st = migrate(h); !st) return fail(st.error());
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

Result<NewMachine> Store::startMachine(std::string_view name,
                                       std::string_view platform, int64_t nowMs,
                                       std::chrono::milliseconds lifetime) {
  NewMachine out;
  auto id = randomHex(16);
  if (!id) return fail(id.error());
  auto secret = randomBytes(32);
  if (!secret) return fail(secret.error());
  out.id = std::move(*id);
  out.secret = base64Url(*secret);
  out.expiresMs = nowMs + lifetime.count();
  auto digest = sha256Hex(out.secret);
  if (!digest) return fail(digest.error());

  std::lock_guard lock(mu_);
  sqlite3* db = db_->handle;
  Tx tx(db);
  if (auto st = tx.begin(); !st) return fail(st.error());
  // A code may be issued again once it expired or was used; a clash with a
  // live code draws another one.
  for (int tries = 0; out.code.empty(); ++tries) {
    if (tries == 16) return fail(Error(errStore, "no free pairing code"));
    auto code = newCode();
    if (!code) return fail(code.error());
    auto drop = prepare(db,
                        "DELETE FROM pairing_codes WHERE code = ? AND "
                        "(confirmed_ms IS NOT NULL OR expires_ms <= ?)");
    if (!drop) return fail(drop.error());
    if (auto st = drop->text(*code).integer(nowMs).run(); !st) {
      return fail(st.error());
    }
    auto live = prepare(db, "SELECT 1 FROM pairing_codes WHERE code = ?");
    if (!live) return fail(live.error());
    auto row = live->text(*code).step();
    if (!row) return fail(row.error());
    if (!*row) out.code = std::move(*code);
  }
  auto insert = prepare(db,
                        "INSERT INTO machines (id, secret_sha256, name, "
                        "platform, created_ms) VALUES (?, ?, ?, ?, ?)");
  if (!insert) return fail(insert.error());
  if (auto st = insert->text(out.id)
                    .text(*digest)
                    .text(name)
                    .text(platform)
                    .integer(nowMs)
                    .run();
      !st) {
    return fail(st.error());
  }
  auto code = prepare(db,
                      "INSERT INTO pairing_codes (code, machine_id, "
                      "expires_ms) VALUES (?, ?, ?)");
  if (!code) return fail(code.error());
  if (auto st = code->text(out.code).text(out.id).integer(out.expiresMs).run();
      !st) {
    return fail(st.error());
  }
  if (auto st = tx.commit(); !st) return fail(st.error());
  return out;
}

Result<Access> Store::access(std::string_view id, std::string_view secret,
                             int64_t nowMs) {
  auto digest = sha256Hex(secret);
  if (!digest) return fail(digest.error());
  std::lock_guard lock(mu_);
  auto s = prepare(db_->handle,
                   "SELECT m.secret_sha256, m.paired_ms, m.revoked_ms, "
                   "c.expires_ms FROM machines m LEFT JOIN pairing_codes c "
                   "ON c.machine_id = m.id WHERE m.id = ?");
  if (!s) return fail(s.error());
  auto row = s->text(id).step();
  if (!row) return fail(row.error());
  if (!*row) return Access::kUnknown;
  std::string stored = s->textAt(0);
  if (stored.size() != digest->size() ||
      CRYPTO_memcmp(stored.data(), digest->data(), stored.size()) != 0) {
    return Access::kUnknown;
  }
  if (!s->isNull(2)) return Access::kRevoked;
  if (!s->isNull(1)) return Access::kPaired;
  if (!s->isNull(3) && s->intAt(3) > nowMs) return Access::kPending;
  return Access::kExpired;
}

Status Store::heartbeat(std::string_view id, const Flags& flags,
                        int64_t nowMs) {
  std::lock_guard lock(mu_);
  auto s = prepare(db_->handle,
                   "INSERT INTO heartbeats (machine_id, at_ms, opencode, "
                   "workspace, persistent_agent, build, count) "
                   "VALUES (?, ?, ?, ?, ?, ?, 1) ON CONFLICT (machine_id) DO "
                   "UPDATE SET at_ms = excluded.at_ms, "
                   "opencode = excluded.opencode, "
                   "workspace = excluded.workspace, "
                   "persistent_agent = excluded.persistent_agent, "
                   "build = excluded.build, count = count + 1");
  if (!s) return fail(s.error());
  return s->text(id)
      .integer(nowMs)
      .integer(flags.opencode)
      .integer(flags.workspace)
      .integer(flags.persistentAgent)
      .integer(flags.build)
      .run();
}

Result<std::optional<workJob>> Store::takeJob(std::string_view machineId,
                                              int64_t nowMs) {
  std::lock_guard lock(mu_);
  sqlite3* db = db_->handle;
  Tx tx(db);
  if (auto st = tx.begin(); !st) return fail(st.error());
  auto s = prepare(db, std::string(kJobColumns) +
                           "WHERE j.machine_id = ? AND j.state = 'queued' "
                           "AND (j.take_by_ms IS NULL OR j.take_by_ms > ?) "
                           "ORDER BY j.seq LIMIT 1");
  if (!s) return fail(s.error());
  auto row = s->text(machineId).integer(nowMs).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<workJob>();
  auto rec = readJob(*s, nowMs);
  if (!rec) return fail(rec.error());
  auto mark = prepare(db,
                      "UPDATE jobs SET state = 'delivered', delivered_ms = ? "
                      "WHERE id = ? AND state = 'queued'");
  if (!mark) return fail(mark.error());
  if (auto st = mark->integer(nowMs).text(rec->job.ID).run(); !st) {
    return fail(st.error());
  }
  if (auto st = tx.commit(); !st) return fail(st.error());
  return std::optional<workJob>(std::move(rec->job));
}

Result<Posted> Store::postResult(std::string_view machineId,
                                 std::string_view jobId, int status,
                                 const json::RawValue& data, int64_t nowMs) {
  std::lock_guard lock(mu_);
  sqlite3* db = db_->handle;
  Tx tx(db);
  if (auto st = tx.begin(); !st) return fail(st.error());
  auto s =
      prepare(db, "SELECT state FROM jobs WHERE id = ? AND machine_id = ?");
  if (!s) return fail(s.error());
  auto row = s->text(jobId).text(machineId).step();
  if (!row) return fail(row.error());
  if (!*row) return Posted::kUnknownJob;
  std::string state = s->textAt(0);
  if (state == "queued") return Posted::kNotDelivered;
  if (state == "done") return Posted::kAlreadyDone;
  auto insert = prepare(db,
                        "INSERT INTO results (job_id, status, data, "
                        "received_ms) VALUES (?, ?, ?, ?)");
  if (!insert) return fail(insert.error());
  if (auto st = insert->text(jobId)
                    .integer(status)
                    .text(data.missing() ? "null" : data.text())
                    .integer(nowMs)
                    .run();
      !st) {
    return fail(st.error());
  }
  auto mark = prepare(db, "UPDATE jobs SET state = 'done' WHERE id = ?");
  if (!mark) return fail(mark.error());
  if (auto st = mark->text(jobId).run(); !st) return fail(st.error());
  if (auto st = tx.commit(); !st) return fail(st.error());
  return Posted::kStored;
}

Result<std::pair<Confirm, std::optional<Machine>>> Store::confirm(
    std::string_view code, std::string_view name, int64_t nowMs) {
  using Answer = std::pair<Confirm, std::optional<Machine>>;
  std::lock_guard lock(mu_);
  sqlite3* db = db_->handle;
  Tx tx(db);
  if (auto st = tx.begin(); !st) return fail(st.error());
  auto s = prepare(db,
                   "SELECT machine_id, expires_ms, confirmed_ms FROM "
                   "pairing_codes WHERE code = ?");
  if (!s) return fail(s.error());
  auto row = s->text(code).step();
  if (!row) return fail(row.error());
  if (!*row) return Answer{Confirm::kUnknownCode, std::nullopt};
  if (!s->isNull(2)) return Answer{Confirm::kUsed, std::nullopt};
  if (s->intAt(1) <= nowMs) return Answer{Confirm::kExpired, std::nullopt};
  std::string machineId = s->textAt(0);

  auto used = prepare(db,
                      "UPDATE pairing_codes SET confirmed_ms = ? WHERE "
                      "code = ?");
  if (!used) return fail(used.error());
  if (auto st = used->integer(nowMs).text(code).run(); !st) {
    return fail(st.error());
  }
  auto paired = prepare(db,
                        "UPDATE machines SET paired_ms = ?, "
                        "name = COALESCE(NULLIF(?, ''), name) WHERE id = ?");
  if (!paired) return fail(paired.error());
  if (auto st = paired->integer(nowMs).text(name).text(machineId).run(); !st) {
    return fail(st.error());
  }
  auto m = machineWhere(db, "WHERE m.id = ?", machineId);
  if (!m) return fail(m.error());
  if (auto st = tx.commit(); !st) return fail(st.error());
  return Answer{Confirm::kConfirmed, std::move(*m)};
}

Result<std::vector<Machine>> Store::pairedMachines() {
  std::lock_guard lock(mu_);
  auto s = prepare(db_->handle,
                   std::string(kMachineColumns) +
                       "WHERE m.paired_ms IS NOT NULL AND m.revoked_ms IS "
                       "NULL ORDER BY m.paired_ms, m.id");
  if (!s) return fail(s.error());
  std::vector<Machine> out;
  for (;;) {
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(readMachine(*s));
  }
  return out;
}

Result<std::optional<Machine>> Store::pairedMachine(std::string_view id) {
  std::lock_guard lock(mu_);
  return machineWhere(db_->handle,
                      "WHERE m.id = ? AND m.paired_ms IS NOT NULL AND "
                      "m.revoked_ms IS NULL",
                      id);
}

Result<std::optional<Machine>> Store::revoke(std::string_view id,
                                             int64_t nowMs) {
  std::lock_guard lock(mu_);
  sqlite3* db = db_->handle;
  Tx tx(db);
  if (auto st = tx.begin(); !st) return fail(st.error());
  auto s = prepare(db,
                   "UPDATE machines SET revoked_ms = ? WHERE id = ? AND "
                   "paired_ms IS NOT NULL AND revoked_ms IS NULL");
  if (!s) return fail(s.error());
  if (auto st = s->integer(nowMs).text(id).run(); !st) return fail(st.error());
  if (sqlite3_changes(db) == 0) return std::optional<Machine>();
  auto m = machineWhere(db, "WHERE m.id = ?", id);
  if (!m) return fail(m.error());
  if (auto st = tx.commit(); !st) return fail(st.error());
  return m;
}

Result<std::optional<JobRecord>> Store::queueJob(
    std::string_view machineId, workJob job, int64_t nowMs,
    std::optional<int64_t> takeByMs) {
  auto id = randomHex(16);
  if (!id) return fail(id.error());
  job.ID = std::move(*id);

  std::lock_guard lock(mu_);
  sqlite3* db = db_->handle;
  Tx tx(db);
  if (auto st = tx.begin(); !st) return fail(st.error());
  auto m = machineWhere(db,
                        "WHERE m.id = ? AND m.paired_ms IS NOT NULL AND "
                        "m.revoked_ms IS NULL",
                        machineId);
  if (!m) return fail(m.error());
  if (!*m) return std::optional<JobRecord>();
  auto s = prepare(db,
                   "INSERT INTO jobs (id, machine_id, work, sid, agent, text, "
                   "model, key, target, after, delivery, state, created_ms, "
                   "take_by_ms) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?)");
  if (!s) return fail(s.error());
  s->text(job.ID)
      .text(machineId)
      .text(job.Work)
      .text(job.SID)
      .text(job.Agent)
      .text(job.Text);
  if (job.Model) {
    s->text(encodeFreeRef(*job.Model));
  } else {
    s->null();
  }
  s->text(job.Key)
      .text(job.Target)
      .integer(job.After)
      .integer(job.Delivery)
      .integer(nowMs)
      .integer(takeByMs);
  if (auto st = s->run(); !st) return fail(st.error());
  if (auto st = tx.commit(); !st) return fail(st.error());
  JobRecord rec;
  rec.job = std::move(job);
  rec.machineId = std::string(machineId);
  rec.createdMs = nowMs;
  rec.takeByMs = takeByMs;
  return std::optional<JobRecord>(std::move(rec));
}

Result<std::optional<JobRecord>> Store::job(std::string_view id,
                                            int64_t nowMs) {
  std::lock_guard lock(mu_);
  auto s = prepare(db_->handle, std::string(kJobColumns) + "WHERE j.id = ?");
  if (!s) return fail(s.error());
  auto row = s->text(id).step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<JobRecord>();
  auto rec = readJob(*s, nowMs);
  if (!rec) return fail(rec.error());
  return std::optional<JobRecord>(std::move(*rec));
}

Result<int> Store::purgeUnpaired(int64_t createdBeforeMs) {
  std::lock_guard lock(mu_);
  // Their codes and heartbeats go with them (ON DELETE CASCADE).
  auto s = prepare(db_->handle,
                   "DELETE FROM machines WHERE paired_ms IS NULL AND "
                   "created_ms < ?");
  if (!s) return fail(s.error());
  if (auto st = s->integer(createdBeforeMs).run(); !st) {
    return fail(st.error());
  }
  return sqlite3_changes(db_->handle);
}

Result<int64_t> Store::queuedJobs(std::string_view machineId,
                                  int64_t nowMs) {
  std::lock_guard lock(mu_);
  auto s = prepare(db_->handle,
                   "SELECT count(*) FROM jobs WHERE machine_id = ? AND "
                   "state = 'queued' AND "
                   "(take_by_ms IS NULL OR take_by_ms > ?)");
  if (!s) return fail(s.error());
  auto row = s->text(machineId).integer(nowMs).step();
  if (!row) return fail(row.error());
  return *row ? s->intAt(0) : 0;
}

Result<int> Store::pruneDone(std::string_view machineId, int64_t keep,
                             int64_t nowMs) {
  std::lock_guard lock(mu_);
  // Their results go with them (ON DELETE CASCADE).
  auto s = prepare(db_->handle,
                   std::string("DELETE FROM jobs WHERE machine_id = ? AND ") +
                       std::string(kFinished) +
                       " AND seq NOT IN (SELECT seq FROM jobs WHERE "
                       "machine_id = ? AND " +
                       std::string(kFinished) + " ORDER BY seq DESC LIMIT ?)");
  if (!s) return fail(s.error());
  if (auto st = s->text(machineId)
                    .integer(nowMs)
                    .text(machineId)
                    .integer(nowMs)
                    .integer(keep)
                    .run();
      !st) {
    return fail(st.error());
  }
  return sqlite3_changes(db_->handle);
}

}  // namespace nuvra::devcentral
