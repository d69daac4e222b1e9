// The local central's state in SQLite: the machines and their pairing codes,
// the last heartbeat of each machine, and the jobs that the phone app queued
// with their results.
//
// One database file in WAL mode. Its schema is schema.sql (compiled in),
// applied step by step after the database's user_version, so a database of
// an older build is brought up to date and one of a newer build is refused.
// Every statement is prepared and every outside value is bound to it, never
// written into SQL text.
//
// Machine secrets are never stored: only their SHA-256 digest, compared in
// constant time. Times are milliseconds since 1970 (UTC) given by the
// caller, so every rule here depends only on the rows and the time passed.
//
// A Store is safe for concurrent use (one connection behind one mutex).
// Errors: errStore for any SQLite failure, errStoreVersion for a database
// of a newer build; randomBytes' error when the system's generator fails.
#ifndef NUVRA_TOOLS_DEVCENTRAL_STORE_H_
#define NUVRA_TOOLS_DEVCENTRAL_STORE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "central/wire.h"
#include "core/error.h"
#include "core/json.h"

struct sqlite3;

namespace nuvra::devcentral {

inline constexpr ErrorId errStore{"sqlite"};
inline constexpr ErrorId errStoreVersion{"database of a newer devcentral"};

// The schema's newest version (the last "-- version N" step of schema.sql).
int schemaVersion();

// What a machine reported in its last heartbeat.
struct Flags {
  bool opencode = false;
  bool workspace = false;
  bool persistentAgent = false;
  bool build = false;
};

struct Machine {
  std::string id;
  std::string name;
  std::string platform;
  int64_t createdMs = 0;
  std::optional<int64_t> pairedMs;
  std::optional<int64_t> revokedMs;
  std::optional<int64_t> heartbeatMs;  // none before the first heartbeat
  Flags flags;
};

// The answer of a new pairing: what "/start" gives the connector.
struct NewMachine {
  std::string id;
  std::string secret;
  std::string code;
  int64_t expiresMs = 0;
};

// What a machine id with a secret may do.
enum class Access {
  kUnknown,  // no such machine, or the secret is not its secret
  kPending,  // the code was issued and may still be confirmed
  kExpired,  // the code expired before it was confirmed
  kPaired,
  kRevoked,
};

enum class Confirm { kConfirmed, kUnknownCode, kExpired, kUsed };

// A job is queued, then delivered (handed out once) and done (its result
// arrived); or withdrawn when it was still queued at its take-by time, and
// then never handed out.
enum class JobState { kQueued, kDelivered, kDone, kWithdrawn };
std::string_view jobStateName(JobState s);

struct JobRecord {
  workJob job;  // as "/jobs" hands it out, its ID included
  std::string machineId;
  JobState state = JobState::kQueued;
  int64_t createdMs = 0;
  std::optional<int64_t> deliveredMs;
  // When it must have been handed out; none: no limit.
  std::optional<int64_t> takeByMs;
  // Set once done.
  std::optional<int64_t> finishedMs;
  std::optional<int> status;
  json::RawValue data;
};

enum class Posted { kStored, kUnknownJob, kNotDelivered, kAlreadyDone };

class Store {
 public:
  // Opens (creating it 0600 when missing) and migrates the database.
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The connector's side.

  // A new machine with a fresh id, secret and code that expires after
  // lifetime.
  Result<NewMachine> startMachine(std::string_view name,
                                  std::string_view platform, int64_t nowMs,
                                  std::chrono::milliseconds lifetime);
  Result<Access> access(std::string_view id, std::string_view secret,
                        int64_t nowMs);
  // Records the heartbeat of a paired machine.
  Status heartbeat(std::string_view id, const Flags& flags, int64_t nowMs);
  // Hands out the machine's oldest queued job and marks it delivered, so
  // no later call hands it out again; none when nothing is queued. A job
  // whose take-by time is nowMs or earlier is withdrawn, never handed out.
  Result<std::optional<workJob>> takeJob(std::string_view machineId,
                                         int64_t nowMs);
  // Stores the result of a job that was delivered to that machine.
  Result<Posted> postResult(std::string_view machineId, std::string_view jobId,
                            int status, const json::RawValue& data,
                            int64_t nowMs);

  // The phone app's side.

  // Confirms a code that was issued and has not expired; the machine is
  // paired from then on, under `name` when that is not empty. The machine
  // comes back when the code was confirmed now.
  Result<std::pair<Confirm, std::optional<Machine>>> confirm(
      std::string_view code, std::string_view name, int64_t nowMs);
  // Paired machines that were not revoked, in the order they were paired.
  Result<std::vector<Machine>> pairedMachines();
  // A paired machine that was not revoked; none otherwise.
  Result<std::optional<Machine>> pairedMachine(std::string_view id);
  // Revokes a paired machine; none when there is no such machine.
  Result<std::optional<Machine>> revoke(std::string_view id, int64_t nowMs);
  // Queues job (its ID is replaced by a fresh one) for a machine that
  // must be paired and not revoked; none when it is not. With takeByMs the
  // job is withdrawn when it was not handed out before that time.
  Result<std::optional<JobRecord>> queueJob(
      std::string_view machineId, workJob job, int64_t nowMs,
      std::optional<int64_t> takeByMs = std::nullopt);
  // The job, its state as of nowMs (withdrawn once its take-by time came
  // while it was queued).
  Result<std::optional<JobRecord>> job(std::string_view id, int64_t nowMs);

  // Bounds on what is kept.

  // Deletes the machines created before the time that were never paired
  // (their codes expired long ago); how many.
  Result<int> purgeUnpaired(int64_t createdBeforeMs);
  // How many jobs of the machine wait to be handed out (not withdrawn).
  Result<int64_t> queuedJobs(std::string_view machineId, int64_t nowMs);
  // Keeps the machine's `keep` newest finished (done or withdrawn) jobs
  // with their results and deletes the older ones; how many went.
  Result<int> pruneDone(std::string_view machineId, int64_t keep,
                        int64_t nowMs);

  struct Db;

 private:
  explicit Store(std::unique_ptr<Db> db);
  std::mutex mu_;
  std::unique_ptr<Db> db_;
};

}  // namespace nuvra::devcentral

#endif  // NUVRA_TOOLS_DEVCENTRAL_STORE_H_
