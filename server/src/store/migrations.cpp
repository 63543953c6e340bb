// The migration texts. Applied migrations are history: never edit one, append.
#include "store/schema.h"

namespace qm::store::schema {

namespace {

// Foreign keys must be on for the cascades to run. Deleting a repo then removes its comments and
// reviews, and through them the links and messages. Deleting a review removes its review_comment
// links but leaves the comments themselves, while deleting a comment takes its links and messages
// along. A review merged into a deleted one stays, with merged_into set to NULL. The pair key of
// review_comment lets a comment belong to several reviews, but once to each. repo_file_pending is
// a partial index: a row leaves it as soon as indexed is no longer 0.
constexpr std::string_view V1 = R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE repo (
  id           INTEGER PRIMARY KEY,
  slug         TEXT NOT NULL UNIQUE,
  rel_path     TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  active       INTEGER NOT NULL DEFAULT 1,
  created_at   TEXT NOT NULL
);
CREATE INDEX repo_active ON repo(active);

CREATE TABLE repo_file (
  id        INTEGER PRIMARY KEY,
  repo_id   INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  path      TEXT NOT NULL,
  size      INTEGER NOT NULL,
  mtime_ns  INTEGER NOT NULL,
  is_binary INTEGER NOT NULL DEFAULT 0,
  lines     INTEGER NOT NULL DEFAULT 0,
  indexed   INTEGER NOT NULL DEFAULT 0,
  UNIQUE(repo_id, path)
);
CREATE INDEX repo_file_repo ON repo_file(repo_id, path);
CREATE INDEX repo_file_pending ON repo_file(repo_id, indexed) WHERE indexed = 0;

CREATE TABLE repo_index_state (
  repo_id         INTEGER PRIMARY KEY REFERENCES repo(id) ON DELETE CASCADE,
  generation      INTEGER NOT NULL DEFAULT 0,
  files_total     INTEGER NOT NULL DEFAULT 0,
  files_indexed   INTEGER NOT NULL DEFAULT 0,
  bytes_indexed   INTEGER NOT NULL DEFAULT 0,
  last_scan_ms    INTEGER NOT NULL DEFAULT 0,
  last_scan_at    TEXT,
  partial         INTEGER NOT NULL DEFAULT 0,
  first_scan_done INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE comment (
  id          TEXT PRIMARY KEY,
  repo_id     INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  view_kind   TEXT NOT NULL,
  view_key    TEXT NOT NULL,
  branch      TEXT,
  file_path   TEXT NOT NULL,
  side        TEXT NOT NULL,
  line        INTEGER,
  anchor_text TEXT NOT NULL DEFAULT '',
  anchor_ctx  TEXT NOT NULL DEFAULT '[]',
  orphaned    INTEGER NOT NULL DEFAULT 0,
  resolved    INTEGER NOT NULL DEFAULT 0,
  body        TEXT NOT NULL,
  created_at  TEXT NOT NULL,
  updated_at  TEXT NOT NULL
);
CREATE INDEX comment_view ON comment(repo_id, view_kind, view_key, created_at);
CREATE INDEX comment_file ON comment(repo_id, file_path);

CREATE TABLE review (
  id          TEXT PRIMARY KEY,
  repo_id     INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  title       TEXT,
  view_kind   TEXT NOT NULL,
  view_key    TEXT NOT NULL,
  branch      TEXT,
  status      TEXT NOT NULL DEFAULT 'active',
  merged_into TEXT REFERENCES review(id) ON DELETE SET NULL,
  created_at  TEXT NOT NULL
);
CREATE INDEX review_repo ON review(repo_id, status);
CREATE INDEX review_merged_into ON review(merged_into);

CREATE TABLE review_comment (
  review_id  TEXT NOT NULL REFERENCES review(id) ON DELETE CASCADE,
  comment_id TEXT NOT NULL REFERENCES comment(id) ON DELETE CASCADE,
  PRIMARY KEY (review_id, comment_id)
);
CREATE INDEX review_comment_by_comment ON review_comment(comment_id);

CREATE TABLE review_message (
  id         TEXT PRIMARY KEY,
  comment_id TEXT NOT NULL REFERENCES comment(id) ON DELETE CASCADE,
  author     TEXT NOT NULL,
  body       TEXT NOT NULL,
  commit_sha TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX review_message_comment ON review_message(comment_id, created_at);

CREATE TABLE active_review (
  repo_id    INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  stream_key TEXT NOT NULL,
  review_id  TEXT NOT NULL REFERENCES review(id) ON DELETE CASCADE,
  started_at TEXT NOT NULL,
  PRIMARY KEY (repo_id, stream_key)
);
CREATE INDEX active_review_by_review ON active_review(review_id);
)sql";

// Every file is indexed again so that body_bytes gets filled.
constexpr std::string_view V2 = R"sql(
ALTER TABLE repo_file ADD COLUMN body_bytes INTEGER NOT NULL DEFAULT 0;
UPDATE repo_file SET indexed = 0 WHERE indexed = 1;
UPDATE repo_index_state SET bytes_indexed = 0;
)sql";

// Sources. rel_path becomes unique per source, which needs a rebuild of repo;
// runs with foreign keys off so the rows referencing repo are left alone.
constexpr std::string_view V3 = R"sql(
CREATE TABLE source (
  id                INTEGER PRIMARY KEY,
  kind              TEXT NOT NULL CHECK(kind IN ('local', 'ssh')),
  label             TEXT NOT NULL,
  ssh_host          TEXT,
  root              TEXT NOT NULL,
  status            TEXT NOT NULL DEFAULT 'unknown'
                    CHECK(status IN ('online', 'offline', 'auth_failed', 'host_key_failed', 'unknown')),
  stale             INTEGER NOT NULL DEFAULT 0,
  last_connected_at TEXT,
  last_error        TEXT,
  created_at        TEXT NOT NULL
);
INSERT INTO source (id, kind, label, ssh_host, root, status, stale, last_connected_at, last_error,
                    created_at)
VALUES (1, 'local', 'Local', NULL, '', 'online', 0, NULL, NULL, datetime('now'));

CREATE TABLE repo_v3 (
  id           INTEGER PRIMARY KEY,
  slug         TEXT NOT NULL UNIQUE,
  source_id    INTEGER NOT NULL REFERENCES source(id) ON DELETE RESTRICT,
  rel_path     TEXT NOT NULL,
  display_name TEXT NOT NULL,
  active       INTEGER NOT NULL DEFAULT 1,
  created_at   TEXT NOT NULL,
  UNIQUE(source_id, rel_path)
);
INSERT INTO repo_v3 (id, slug, source_id, rel_path, display_name, active, created_at)
SELECT id, slug, 1, rel_path, display_name, active, created_at FROM repo;
DROP TABLE repo;
ALTER TABLE repo_v3 RENAME TO repo;
CREATE INDEX repo_active ON repo(active);
CREATE INDEX repo_source ON repo(source_id, active);
)sql";

// SQLite accepts a new NOT NULL column on a filled table just when it has a default that is not
// NULL, so rows written before this step read 0 until something updates them. Unlike V2, this text
// does not reset indexed, so it does not by itself send files back to the pending set. V16 later
// drops the whole table from this database; the column lives on in the repo_file of INDEX_SCHEMA,
// which declares ctime_ns with the same type and default. A new database still runs this step,
// because V16 comes after it in the same list.
constexpr std::string_view V4 = R"sql(
ALTER TABLE repo_file ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT 0;
)sql";

// Workstreams. The Inbox has a fixed id so that refusing to delete it is a
// plain comparison.
constexpr std::string_view V5 = R"sql(
CREATE TABLE workstream_project (
  id         TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  color      TEXT NOT NULL,
  created_at TEXT NOT NULL
);
INSERT INTO workstream_project (id, name, color, created_at)
VALUES ('inbox', 'Inbox', '#6ea8fe', datetime('now'));

CREATE TABLE workstream_ticket (
  id               TEXT PRIMARY KEY,
  title            TEXT NOT NULL,
  status           TEXT NOT NULL DEFAULT 'open'
                   CHECK(status IN ('open','in_progress','waiting_user','done')),
  project_id       TEXT NOT NULL REFERENCES workstream_project(id) ON DELETE RESTRICT,
  labels           TEXT NOT NULL DEFAULT '[]',
  lock_agent_id    TEXT,
  lock_acquired_at TEXT,
  lock_expires_at  TEXT,
  created_at       TEXT NOT NULL,
  updated_at       TEXT NOT NULL
);
CREATE INDEX workstream_ticket_project ON workstream_ticket(project_id);
CREATE INDEX workstream_ticket_status ON workstream_ticket(status, updated_at);

CREATE TABLE workstream_entry (
  id         TEXT PRIMARY KEY,
  ticket_id  TEXT NOT NULL REFERENCES workstream_ticket(id) ON DELETE CASCADE,
  author     TEXT NOT NULL CHECK(author IN ('user','agent')),
  author_id  TEXT,
  kind       TEXT NOT NULL CHECK(kind IN ('issue','progress','report','feedback','note')),
  body       TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX workstream_entry_ticket ON workstream_entry(ticket_id, created_at);

CREATE TABLE workstream_artifact (
  id         TEXT PRIMARY KEY,
  entry_id   TEXT NOT NULL REFERENCES workstream_entry(id) ON DELETE CASCADE,
  type       TEXT NOT NULL CHECK(type IN ('image','file','link')),
  name       TEXT NOT NULL,
  url        TEXT NOT NULL,
  mime       TEXT,
  size       INTEGER,
  created_at TEXT NOT NULL
);
CREATE INDEX workstream_artifact_entry ON workstream_artifact(entry_id);
)sql";

// A manual display order; existing tickets keep their creation order.
constexpr std::string_view V6 = R"sql(
ALTER TABLE workstream_ticket ADD COLUMN position REAL NOT NULL DEFAULT 0;
UPDATE workstream_ticket SET position = julianday(created_at);
CREATE INDEX workstream_ticket_position ON workstream_ticket(position);
)sql";

// 'backlog' joins the status check. A CHECK cannot be altered, so the table is
// rebuilt; runs with foreign keys off so the entries survive the drop.
constexpr std::string_view V7 = R"sql(
CREATE TABLE workstream_ticket_v7 (
  id               TEXT PRIMARY KEY,
  title            TEXT NOT NULL,
  status           TEXT NOT NULL DEFAULT 'open'
                   CHECK(status IN ('open','in_progress','waiting_user','backlog','done')),
  project_id       TEXT NOT NULL REFERENCES workstream_project(id) ON DELETE RESTRICT,
  labels           TEXT NOT NULL DEFAULT '[]',
  lock_agent_id    TEXT,
  lock_acquired_at TEXT,
  lock_expires_at  TEXT,
  position         REAL NOT NULL DEFAULT 0,
  created_at       TEXT NOT NULL,
  updated_at       TEXT NOT NULL
);
INSERT INTO workstream_ticket_v7 (id, title, status, project_id, labels, lock_agent_id,
                                  lock_acquired_at, lock_expires_at, position, created_at,
                                  updated_at)
SELECT id, title, status, project_id, labels, lock_agent_id, lock_acquired_at, lock_expires_at,
       position, created_at, updated_at
FROM workstream_ticket;
DROP TABLE workstream_ticket;
ALTER TABLE workstream_ticket_v7 RENAME TO workstream_ticket;
CREATE INDEX workstream_ticket_project ON workstream_ticket(project_id);
CREATE INDEX workstream_ticket_status ON workstream_ticket(status, updated_at);
CREATE INDEX workstream_ticket_position ON workstream_ticket(position);
)sql";

// A reviewer's verdict, separate from status; every existing row passes the check.
constexpr std::string_view V8 = R"sql(
ALTER TABLE review ADD COLUMN decision TEXT
  CHECK (decision IS NULL OR decision IN ('approved', 'approve_after_addressing', 'changes_requested'));
)sql";

// The key allows one base per branch of a repository, so changing a base means updating or
// replacing the row, as a second plain insert of the same pair fails. For example, repo 7 with
// bases for two branches has two rows; branch_bases_delete for 7 removes both and leaves those of
// repo 8 alone. The cascade clears them too when the repo row is deleted, but repo_set_inactive
// just sets active to 0, so the bases of an inactive repository stay. Neither branch nor base is
// checked against anything; both are plain text.
constexpr std::string_view V9 = R"sql(
CREATE TABLE branch_base (
  repo_id    INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  branch     TEXT NOT NULL,
  base       TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (repo_id, branch)
);
)sql";

// The column is nullable without a default, so existing rows get NULL and no rebuild is needed.
// upsert_repo does not name it: a new row starts with NULL, and registering a known folder again
// keeps the override already stored. The step has to follow V3, whose rebuild of repo copies a
// fixed list of columns and would lose this one. The same holds for a later rebuild of repo: it
// must carry over this column and section_revision from V14, and create the trigger
// repo_archive_section again, since dropping a table drops its triggers.
constexpr std::string_view V10 = R"sql(
ALTER TABLE repo ADD COLUMN default_branch_override TEXT;
)sql";

// One description per branch of a repository, keyed like branch_base. An insert that names no
// author gets 'agent', and no CHECK limits the other values. V13 reads updated_at from here to
// seed branch_activity: it turns the text into Unix seconds and multiplies by 1000, so '1970-01-02
// 00:00:00' becomes 86400 and then 86400000 milliseconds. The text therefore has to be in a form
// that SQLite's date functions read. Otherwise strftime yields NULL, which the NOT NULL column
// touched_at rejects, and that migration fails.
constexpr std::string_view V11 = R"sql(
CREATE TABLE branch_description (
  repo_id    INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  branch     TEXT NOT NULL,
  body       TEXT NOT NULL,
  author     TEXT NOT NULL DEFAULT 'agent',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (repo_id, branch)
);
)sql";

// NULL means the person at the keyboard; an agent stores its own name.
constexpr std::string_view V12 = R"sql(
ALTER TABLE review  ADD COLUMN author TEXT;
ALTER TABLE comment ADD COLUMN author TEXT;
)sql";

// Observed activity outlives a clean working tree, so a branch never jumps
// backwards in the activity order.
constexpr std::string_view V13 = R"sql(
CREATE TABLE branch_activity (
  repo_id    INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  branch     TEXT NOT NULL,
  touched_at INTEGER NOT NULL,
  PRIMARY KEY (repo_id, branch)
);
INSERT INTO branch_activity (repo_id, branch, touched_at)
SELECT repo_id, branch, CAST(strftime('%s', updated_at) AS INTEGER) * 1000
FROM branch_description;
)sql";

// Branch sections. A member row with a NULL section records an explicit move
// out of every section, so an old client-side archive cannot put it back.
constexpr std::string_view V14 = R"sql(
ALTER TABLE repo ADD COLUMN section_revision INTEGER NOT NULL DEFAULT 0;

CREATE TABLE branch_section (
  repo_id  INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  id       TEXT NOT NULL,
  name     TEXT NOT NULL COLLATE NOCASE,
  kind     TEXT NOT NULL CHECK(kind IN ('custom', 'archive')),
  position INTEGER NOT NULL,
  PRIMARY KEY(repo_id, id),
  UNIQUE(repo_id, name),
  CHECK((kind = 'archive' AND id = 'archive') OR (kind = 'custom' AND id != 'archive'))
);

CREATE TABLE branch_section_member (
  repo_id    INTEGER NOT NULL,
  branch     TEXT NOT NULL,
  section_id TEXT,
  PRIMARY KEY(repo_id, branch),
  FOREIGN KEY(repo_id, section_id) REFERENCES branch_section(repo_id, id) ON DELETE CASCADE
);
CREATE INDEX branch_section_members ON branch_section_member(repo_id, section_id);

CREATE TABLE branch_section_import (
  repo_id   INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  PRIMARY KEY(repo_id, client_id)
);

INSERT INTO branch_section (repo_id, id, name, kind, position)
SELECT id, 'archive', 'Archived', 'archive', 0 FROM repo;

CREATE TRIGGER repo_archive_section AFTER INSERT ON repo
BEGIN
  INSERT INTO branch_section (repo_id, id, name, kind, position)
  VALUES (NEW.id, 'archive', 'Archived', 'archive', 0);
END;
)sql";

// A nullable composite reference cannot remove the move-out rows of a deleted
// repository; a reference of its own to repo does. Runs with foreign keys on, so
// only rows whose repository still exists are carried over: the move-out rows
// of repositories deleted before this migration would otherwise fail the copy
// at every start.
constexpr std::string_view V15 = R"sql(
ALTER TABLE branch_section_member RENAME TO branch_section_member_v14;
CREATE TABLE branch_section_member (
  repo_id    INTEGER NOT NULL REFERENCES repo(id) ON DELETE CASCADE,
  branch     TEXT NOT NULL,
  section_id TEXT,
  PRIMARY KEY(repo_id, branch),
  FOREIGN KEY(repo_id, section_id) REFERENCES branch_section(repo_id, id) ON DELETE CASCADE
);
INSERT INTO branch_section_member
SELECT * FROM branch_section_member_v14 WHERE repo_id IN (SELECT id FROM repo);
DROP TABLE branch_section_member_v14;
CREATE INDEX branch_section_members ON branch_section_member(repo_id, section_id);
)sql";

// The file and full-text index moved to its own disposable database, so heavy
// indexing can never lock or damage reviews, comments or workstreams.
constexpr std::string_view V16 = R"sql(
DROP TABLE IF EXISTS repo_file_fts;
DROP TABLE IF EXISTS repo_file;
DROP TABLE IF EXISTS repo_index_state;
DELETE FROM meta WHERE key = 'fts_tokenizer';
)sql";

}  // namespace

// Position is version: index 0 holds V1 and index 15 holds V16. The order matters, since later
// texts build on earlier ones: V7 copies the position column that V6 adds, and V15 renames a table
// that V14 creates. A new migration needs its text, an entry at the end and a higher
// CURRENT_VERSION. An entry without the higher number does not compile, as the array has too many
// initialisers. A higher number without an entry does compile and leaves an empty text in the last
// place, so change both together.
const std::array<std::string_view, CURRENT_VERSION> MIGRATIONS = {
    V1, V2, V3, V4, V5, V6, V7, V8, V9, V10, V11, V12, V13, V14, V15, V16,
};

// The full-text table is not part of it: the tokenizer check creates it with
// the configured tokenizer.
const std::string_view INDEX_SCHEMA = R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE repo_file (
  id         INTEGER PRIMARY KEY,
  repo_id    INTEGER NOT NULL,
  path       TEXT NOT NULL,
  size       INTEGER NOT NULL,
  mtime_ns   INTEGER NOT NULL,
  ctime_ns   INTEGER NOT NULL DEFAULT 0,
  is_binary  INTEGER NOT NULL DEFAULT 0,
  lines      INTEGER NOT NULL DEFAULT 0,
  indexed    INTEGER NOT NULL DEFAULT 0,
  body_bytes INTEGER NOT NULL DEFAULT 0,
  UNIQUE(repo_id, path)
);
CREATE INDEX repo_file_repo ON repo_file(repo_id, path);
CREATE INDEX repo_file_pending ON repo_file(repo_id, indexed) WHERE indexed = 0;

CREATE TABLE repo_index_state (
  repo_id         INTEGER PRIMARY KEY,
  generation      INTEGER NOT NULL DEFAULT 0,
  files_total     INTEGER NOT NULL DEFAULT 0,
  files_indexed   INTEGER NOT NULL DEFAULT 0,
  bytes_indexed   INTEGER NOT NULL DEFAULT 0,
  last_scan_ms    INTEGER NOT NULL DEFAULT 0,
  last_scan_at    TEXT,
  partial         INTEGER NOT NULL DEFAULT 0,
  first_scan_done INTEGER NOT NULL DEFAULT 0
);
)sql";

}  // namespace qm::store::schema
