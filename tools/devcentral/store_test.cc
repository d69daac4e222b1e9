// The local central's SQLite state: its rules over time, given as
// milliseconds, and the database file itself (schema version, the secret
// kept only as a digest, state across a reopen).
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "support/temp_dir.h"

namespace nuvra::devcentral {
namespace {

using nuvra::testing::ScopedTempDir;
using std::chrono::milliseconds;

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr milliseconds kLifetime{600000};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto s = Store::open(path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }

  std::string path() const { return dir_.file("central.db"); }

  // A machine paired at kT0.
  NewMachine paired(const char* name = "Mac de Ana") {
    auto m = store_->startMachine(name, "darwin", kT0, kLifetime);
    EXPECT_TRUE(m) << m.error().text();
    auto c = store_->confirm(m->code, "", kT0);
    EXPECT_TRUE(c && c->first == Confirm::kConfirmed);
    return *m;
  }

  workJob job(const char* work, const char* sid = "") {
    workJob j;
    j.Work = work;
    j.SID = sid;
    return j;
  }

  // One value read straight from the database file.
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NewDatabaseIsPrivateInWalModeAtTheSchemaVersion) {
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query("PRAGMA user_version"), std::to_string(schemaVersion()));
  EXPECT_GE(schemaVersion(), 1);
}

TEST_F(StoreTest, DatabaseOfANewerBuildIsRefused) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  std::string bump =
      "PRAGMA user_version = " + std::to_string(schemaVersion() + 1);
  ASSERT_EQ(sqlite3_exec(db, bump.c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto s = Store::open(path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errStoreVersion));
}

// A central of the previous build left a job queued: the upgraded one
// hands it out as before (it has no take-by time).
TEST_F(StoreTest, AJobQueuedBeforeTheUpgradeIsStillHandedOut) {
  NewMachine a = paired();
  auto queued = store_->queueJob(a.id, job("list"), kT0);
  ASSERT_TRUE(queued && *queued);
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE jobs DROP COLUMN take_by_ms; "
                         "PRAGMA user_version = 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  reopen();
  EXPECT_EQ(query("PRAGMA user_version"), std::to_string(schemaVersion()));
  auto rec = store_->job((*queued)->job.ID, kT0 + 86400000);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->state, JobState::kQueued);
  EXPECT_FALSE((*rec)->takeByMs);
  auto got = store_->takeJob(a.id, kT0 + 86400000);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ID, (*queued)->job.ID);
}

TEST_F(StoreTest, StartIssuesWellFormedCredentialsAndKeepsOnlyTheDigest) {
  auto m = store_->startMachine("Mac", "darwin", kT0, kLifetime);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(validID(m->id));
  EXPECT_TRUE(validSecret(m->secret));
  EXPECT_TRUE(validCode(m->code));
  EXPECT_EQ(m->expiresMs, kT0 + kLifetime.count());

  auto digest = sha256Hex(m->secret);
  ASSERT_TRUE(digest);
  EXPECT_EQ(query("SELECT secret_sha256 FROM machines"), *digest);
  // The secret itself is nowhere in the database or its log.
  store_.reset();
  for (const char* suffix : {"", "-wal"}) {
    std::string bytes = nuvra::testing::readFile(path() + suffix);
    EXPECT_EQ(bytes.find(m->secret), std::string::npos) << suffix;
  }
}

TEST_F(StoreTest, AccessFollowsTheCodeAndThePairing) {
  auto m = store_->startMachine("Mac", "darwin", kT0, kLifetime);
  ASSERT_TRUE(m);
  auto other = store_->startMachine("Outro", "linux", kT0, kLifetime);
  ASSERT_TRUE(other);
  int64_t expiry = kT0 + kLifetime.count();

  struct Case {
    const char* name;
    std::string id;
    std::string secret;
    int64_t now;
    Access want;
  } cases[] = {
      {"pending at start", m->id, m->secret, kT0, Access::kPending},
      {"pending a moment before expiry", m->id, m->secret, expiry - 1,
       Access::kPending},
      {"expired at the expiry", m->id, m->secret, expiry, Access::kExpired},
      {"wrong secret", m->id, other->secret, kT0, Access::kUnknown},
      {"unknown id", std::string(32, 'a'), m->secret, kT0, Access::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->access(c.id, c.secret, c.now);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }

  auto confirmed = store_->confirm(m->code, "Mac da Ana", expiry - 1);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->first, Confirm::kConfirmed);
  ASSERT_TRUE(confirmed->second);
  EXPECT_EQ(confirmed->second->name, "Mac da Ana");
  // Paired for good: the code's expiry no longer matters.
  EXPECT_EQ(store_->access(m->id, m->secret, expiry + 3600000).value(),
            Access::kPaired);

  ASSERT_TRUE(store_->revoke(m->id, expiry).value());
  EXPECT_EQ(store_->access(m->id, m->secret, expiry).value(), Access::kRevoked);
  // Revoked once is revoked: a second revoke finds nothing.
  EXPECT_FALSE(store_->revoke(m->id, expiry).value());
}

TEST_F(StoreTest, CodeIsConfirmedOnceAndNeverAfterItExpired) {
  auto a = store_->startMachine("A", "darwin", kT0, kLifetime);
  auto b = store_->startMachine("B", "darwin", kT0, kLifetime);
  ASSERT_TRUE(a && b);
  int64_t expiry = kT0 + kLifetime.count();

  EXPECT_EQ(store_->confirm(b->code, "", expiry).value().first,
            Confirm::kExpired);
  EXPECT_EQ(store_->confirm("0000-0000", "", kT0).value().first,
            Confirm::kUnknownCode);
  auto first = store_->confirm(a->code, "", kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, Confirm::kConfirmed);
  EXPECT_EQ(first->second->name, "A");  // an empty name keeps the sent one
  EXPECT_EQ(store_->confirm(a->code, "", kT0).value().first, Confirm::kUsed);

  auto list = store_->pairedMachines();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, a->id);
}

TEST_F(StoreTest, JobsAreHandedOutOnceInOrderAndOnlyToTheirMachine) {
  NewMachine a = paired("A");
  NewMachine b = paired("B");
  auto first = store_->queueJob(a.id, job("list"), kT0);
  auto second = store_->queueJob(a.id, job("messages", "ses_0123456789"), kT0);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_TRUE(validID((*first)->job.ID));
  EXPECT_NE((*first)->job.ID, (*second)->job.ID);

  EXPECT_FALSE(store_->takeJob(b.id, kT0).value());
  auto got1 = store_->takeJob(a.id, kT0 + 1);
  ASSERT_TRUE(got1 && *got1);
  EXPECT_EQ((*got1)->ID, (*first)->job.ID);
  EXPECT_EQ((*got1)->Work, "list");
  auto got2 = store_->takeJob(a.id, kT0 + 2);
  ASSERT_TRUE(got2 && *got2);
  EXPECT_EQ((*got2)->ID, (*second)->job.ID);
  EXPECT_EQ((*got2)->SID, "ses_0123456789");
  EXPECT_FALSE(store_->takeJob(a.id, kT0 + 3).value());

  auto rec = store_->job((*first)->job.ID, kT0);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->state, JobState::kDelivered);
  EXPECT_EQ((*rec)->deliveredMs, kT0 + 1);
}

TEST_F(StoreTest, ConcurrentPollsHandEachJobOutOnce) {
  NewMachine a = paired();
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(store_->queueJob(a.id, job("list"), kT0).value());
  }
  std::atomic<int> taken{0};
  std::vector<std::thread> pollers;
  std::mutex mu;
  std::vector<std::string> ids;
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&] {
      for (;;) {
        auto j = store_->takeJob(a.id, kT0);
        if (!j || !*j) return;
        ++taken;
        std::lock_guard lock(mu);
        ids.push_back((*j)->ID);
      }
    });
  }
  for (auto& p : pollers) p.join();
  EXPECT_EQ(taken.load(), kJobs);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(StoreTest, ResultIsTakenOnceForADeliveredJobOfThatMachine) {
  NewMachine a = paired("A");
  NewMachine b = paired("B");
  auto queued = store_->queueJob(a.id, job("list"), kT0);
  ASSERT_TRUE(queued && *queued);
  std::string id = (*queued)->job.ID;
  auto data = json::RawValue::parse(R"([{"id":"ses_1","writable":true}])");
  ASSERT_TRUE(data);

  EXPECT_EQ(store_->postResult(a.id, id, 200, *data, kT0).value(),
            Posted::kNotDelivered);
  ASSERT_TRUE(store_->takeJob(a.id, kT0).value());
  EXPECT_EQ(store_->postResult(b.id, id, 200, *data, kT0).value(),
            Posted::kUnknownJob);
  EXPECT_EQ(
      store_->postResult(a.id, std::string(32, 'f'), 200, *data, kT0).value(),
      Posted::kUnknownJob);
  EXPECT_EQ(store_->postResult(a.id, id, 200, *data, kT0 + 5).value(),
            Posted::kStored);
  EXPECT_EQ(store_->postResult(a.id, id, 500, {}, kT0 + 6).value(),
            Posted::kAlreadyDone);

  auto rec = store_->job(id, kT0);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->state, JobState::kDone);
  EXPECT_EQ((*rec)->status, 200);
  EXPECT_EQ((*rec)->data, *data);
  EXPECT_EQ((*rec)->finishedMs, kT0 + 5);
}

TEST_F(StoreTest, EverythingSurvivesAReopen) {
  NewMachine a = paired();
  ASSERT_TRUE(store_->heartbeat(a.id, {true, true, false, true}, kT0 + 10));
  ASSERT_TRUE(store_->heartbeat(a.id, {true, false, false, false}, kT0 + 20));
  workJob j = job("create");
  j.Agent = "plan";
  j.Model = freeRef{"longcat-2.5-free", "opencode", "LongCat"};
  auto queued = store_->queueJob(a.id, j, kT0);
  ASSERT_TRUE(queued && *queued);

  reopen();

  EXPECT_EQ(store_->access(a.id, a.secret, kT0).value(), Access::kPaired);
  auto m = store_->pairedMachine(a.id);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->heartbeatMs, kT0 + 20);
  EXPECT_TRUE((*m)->flags.opencode);
  EXPECT_FALSE((*m)->flags.workspace);
  EXPECT_EQ(query("SELECT count FROM heartbeats"), "2");
  auto got = store_->takeJob(a.id, kT0);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(encodeWorkJob(**got), encodeWorkJob((*queued)->job));
}

TEST_F(StoreTest, OutsideTextIsStoredAsData) {
  // Quotes and SQL in every text field stay text.
  const char* evil = "x'); DROP TABLE jobs; --\"";
  auto m = store_->startMachine(evil, evil, kT0, kLifetime);
  ASSERT_TRUE(m) << m.error().text();
  auto c = store_->confirm(m->code, "", kT0);
  ASSERT_TRUE(c && c->second);
  EXPECT_EQ(c->second->name, evil);
  EXPECT_EQ(c->second->platform, evil);
  workJob j = job(evil, evil);
  j.Text = evil;
  auto queued = store_->queueJob(m->id, j, kT0);
  ASSERT_TRUE(queued && *queued);
  auto rec = store_->job((*queued)->job.ID, kT0);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->job.Text, evil);
  EXPECT_FALSE(store_->job(evil, kT0).value().has_value());
}

}  // namespace
}  // namespace nuvra::devcentral

namespace nuvra::devcentral {
namespace {

TEST_F(StoreTest, UnpairedMachinesAreDroppedOnlyOnceOldEnough) {
  NewMachine kept = paired("Pareado");
  auto old = store_->startMachine("Velho", "linux", kT0, kLifetime);
  auto young = store_->startMachine("Novo", "linux", kT0 + 10, kLifetime);
  ASSERT_TRUE(old && young);
  auto purged = store_->purgeUnpaired(kT0 + 1);
  ASSERT_TRUE(purged) << purged.error().text();
  EXPECT_EQ(*purged, 1);
  struct Case {
    const char* name;
    std::string id, secret;
    Access want;
  } cases[] = {
      {"paired, as old", kept.id, kept.secret, Access::kPaired},
      {"unpaired, old", old->id, old->secret, Access::kUnknown},
      {"unpaired, younger", young->id, young->secret, Access::kPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_->access(c.id, c.secret, kT0 + 10).value(), c.want);
  }
  // Its code went with it.
  EXPECT_EQ(store_->confirm(old->code, "", kT0 + 10).value().first,
            Confirm::kUnknownCode);
}

TEST_F(StoreTest, QueuedJobsAreCountedAndOnlyTheNewestDoneOnesKept) {
  NewMachine a = paired("A");
  NewMachine b = paired("B");
  std::vector<std::string> done;
  for (int i = 0; i < 3; ++i) {
    auto q = store_->queueJob(a.id, job("list"), kT0 + i);
    ASSERT_TRUE(q && *q);
    ASSERT_TRUE(store_->takeJob(a.id, kT0 + i).value());
    ASSERT_EQ(store_->postResult(a.id, (*q)->job.ID, 200, {}, kT0 + i).value(),
              Posted::kStored);
    done.push_back((*q)->job.ID);
  }
  auto other = store_->queueJob(b.id, job("list"), kT0);
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(store_->queueJob(a.id, job("models"), kT0 + 5).value());
  EXPECT_EQ(store_->queuedJobs(a.id, kT0).value(), 1);
  EXPECT_EQ(store_->queuedJobs(b.id, kT0).value(), 1);

  EXPECT_EQ(store_->pruneDone(a.id, 2, kT0).value(), 1);
  EXPECT_FALSE(store_->job(done[0], kT0).value());
  EXPECT_TRUE(store_->job(done[1], kT0).value());
  EXPECT_TRUE(store_->job(done[2], kT0).value());
  EXPECT_EQ(query("SELECT count(*) FROM results"), "2");
  // Queued jobs and another machine's are never pruned.
  EXPECT_EQ(store_->queuedJobs(a.id, kT0).value(), 1);
  EXPECT_TRUE(store_->job((*other)->job.ID, kT0).value());
}

// The phone app gives up on a job that no computer took within its wait;
// such a job must never run later, when the connector comes back.
TEST_F(StoreTest, AJobNotTakenByItsTimeIsWithdrawnAndNeverHandedOut) {
  NewMachine a = paired();
  auto late = store_->queueJob(a.id, job("prompt", "ses_0123456789"), kT0,
                               kT0 + 100);
  auto open = store_->queueJob(a.id, job("list"), kT0);
  ASSERT_TRUE(late && *late && open && *open);
  std::string id = (*late)->job.ID;

  struct Case {
    const char* name;
    int64_t at;
    JobState want;
    int64_t waiting;
  } kCases[] = {
      {"before its time", kT0 + 99, JobState::kQueued, 2},
      {"at its time", kT0 + 100, JobState::kWithdrawn, 1},
      {"after", kT0 + 5000, JobState::kWithdrawn, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = store_->job(id, c.at);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->state, c.want);
    EXPECT_EQ((*rec)->takeByMs, kT0 + 100);
    EXPECT_EQ(store_->queuedJobs(a.id, c.at).value(), c.waiting);
  }
  // The poll after the time skips it: the job without a limit comes, and
  // then nothing, at any later time.
  auto got = store_->takeJob(a.id, kT0 + 100);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ID, (*open)->job.ID);
  EXPECT_FALSE(store_->takeJob(a.id, kT0 + 200).value());
  EXPECT_EQ(store_->postResult(a.id, id, 200, {}, kT0 + 300).value(),
            Posted::kNotDelivered);
  EXPECT_EQ(store_->job(id, kT0 + 300).value()->state, JobState::kWithdrawn);
  // Taken in time, it is delivered, and its limit no longer matters.
  auto taken = store_->queueJob(a.id, job("models"), kT0 + 400, kT0 + 500);
  ASSERT_TRUE(taken && *taken);
  ASSERT_TRUE(store_->takeJob(a.id, kT0 + 499).value());
  EXPECT_EQ(store_->job((*taken)->job.ID, kT0 + 900).value()->state,
            JobState::kDelivered);
  // Withdrawn jobs are finished: pruned as done ones are.
  EXPECT_EQ(store_->pruneDone(a.id, 0, kT0 + 900).value(), 1);
  EXPECT_FALSE(store_->job(id, kT0 + 900).value());
}

}  // namespace
}  // namespace nuvra::devcentral
