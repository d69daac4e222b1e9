-- The local central's database. Each "-- version N" line starts the step
-- that brings a database from version N-1 to N (PRAGMA user_version); a
-- new build adds a step at the end and never edits an applied one.
-- Times are milliseconds since 1970 (UTC).

-- version 1

-- One row per "/start": a computer that asked for a pairing code. It is
-- paired once the phone app confirmed the code, and revoked for good when
-- the phone app revokes it. The secret is kept only as its SHA-256 digest.
CREATE TABLE machines (
  id TEXT PRIMARY KEY,               -- 32 lower-case hex digits
  secret_sha256 TEXT NOT NULL,       -- 64 lower-case hex digits
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  paired_ms INTEGER,                 -- null until the code was confirmed
  revoked_ms INTEGER                 -- null until the computer was revoked
);

-- The code issued with each machine; it can be confirmed once, before it
-- expires. A code that expired or was used may be issued again.
CREATE TABLE pairing_codes (
  code TEXT PRIMARY KEY,             -- "XXXX-XXXX", upper-case hex
  machine_id TEXT NOT NULL UNIQUE REFERENCES machines(id) ON DELETE CASCADE,
  expires_ms INTEGER NOT NULL,
  confirmed_ms INTEGER
);

-- The last heartbeat of each machine and the flags it reported.
CREATE TABLE heartbeats (
  machine_id TEXT PRIMARY KEY REFERENCES machines(id) ON DELETE CASCADE,
  at_ms INTEGER NOT NULL,
  opencode INTEGER NOT NULL,
  workspace INTEGER NOT NULL,
  persistent_agent INTEGER NOT NULL,
  build INTEGER NOT NULL,
  count INTEGER NOT NULL             -- heartbeats received so far
);

-- Jobs that the phone app queued for a machine, in the order queued. A job
-- is queued, then delivered (handed out once by "/jobs"), then done when
-- its result arrived.
CREATE TABLE jobs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,           -- 32 lower-case hex digits
  machine_id TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
  work TEXT NOT NULL,
  sid TEXT NOT NULL,
  agent TEXT NOT NULL,
  text TEXT NOT NULL,
  model TEXT,                        -- {"id","providerID"[,"name"]} or null
  key TEXT NOT NULL,
  target TEXT NOT NULL,
  after INTEGER NOT NULL,
  delivery INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued', 'delivered', 'done')),
  created_ms INTEGER NOT NULL,
  delivered_ms INTEGER
);
CREATE INDEX jobs_queue ON jobs (machine_id, state, seq);

-- The result that the connector posted for a delivered job: its status and
-- its data as JSON text.
CREATE TABLE results (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  status INTEGER NOT NULL,
  data TEXT NOT NULL,
  received_ms INTEGER NOT NULL
);

-- version 2

-- The time by which a queued job must be handed out, or null for no limit.
-- A job still queued at that time is withdrawn: "/jobs" never hands it out,
-- so a request that the phone app gave up on never runs later.
ALTER TABLE jobs ADD COLUMN take_by_ms INTEGER;
