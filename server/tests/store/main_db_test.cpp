// Opening and upgrading the main database: fresh files, upgrades that must keep
// every row, the copy before an upgrade, and failures that must change nothing.
#include "store/main_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "main/startup_storage.h"
#include "store/durability.h"
#include "store/open_errors.h"
#include "store/schema.h"
#include "support/db_fixture.h"

namespace qm::testing {
namespace {

// Runs the store's open and upgrade code against real SQLite files in temporary folders and
// compares what lands on disk, in the log and in the exceptions thrown. A test usually takes its
// paths from storage_config, builds a file at an older version with make_main_db_at, adds rows
// through sql, opens the database and then reads the file back through sql. Log checks need a
// LogCapture made before the open; migration_lines then boils its text down to a list such as "v10
// v11 ". The full schema is written out as text here, and later tests compare older files with a
// freshly made one.
std::string migration_lines(const std::string& log) {
  std::string out;
  std::size_t pos = 0;
  const std::string needle = "applied schema migration v";
  // The search goes on from just behind the last match, so each message is taken once and in log
  // order.
  while ((pos = log.find(needle, pos)) != std::string::npos) {
    pos += needle.size();
    // If the log ends right after the digits this is npos. The length end - pos is then larger
    // than what is left, and substr stops at the end of the text, so the last version is still
    // read whole.
    auto end = log.find_first_not_of("0123456789", pos);
    // The space follows the last version too, which is why the expected lists in the tests end
    // with a space.
    out += "v" + log.substr(pos, end - pos) + " ";
  }
  return out;
}

TEST(MainDbOpen, FreshFolderGetsEveryMigrationAndNoCopy) {
  TempDir dir;
  auto config = storage_config(dir);
  // The capture has to exist before the open, since the migrations are logged while open_main_db
  // runs.
  LogCapture log;
  auto db = store::open_main_db(config.main_db_settings());
  auto text = log.text();

  // Comparing the whole list checks order and count together: a migration that was skipped, run
  // twice or run out of turn would change the text.
  EXPECT_EQ(migration_lines(text), "v1 v2 v3 v4 v5 v6 v7 v8 v9 v10 v11 v12 v13 v14 v15 v16 ");
  EXPECT_EQ(text.find("upgrading the database"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups"));
  EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "16\n");
  // These rows come from the migrations themselves, as the test inserts nothing. The creation time
  // differs on every run, so just its length of 19 characters is compared. NULL and an empty text
  // both print as nothing between the bars.
  EXPECT_EQ(sql(config.db_path,
                "SELECT id, kind, label, ssh_host, root, status, stale, "
                "last_connected_at, last_error, length(created_at) FROM source"),
            "1|local|Local|||online|0|||19\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id, name, color FROM workstream_project"),
            "inbox|Inbox|#6ea8fe\n");
  EXPECT_EQ(sql(config.db_path, "SELECT count(*) FROM meta"), "0\n");
}

// SQLite reads a file of zero bytes as a valid database with no tables and user_version 0. If the
// file's existence alone decided about the copy, the backups folder would turn up here.
TEST(MainDbOpen, EmptyFileCountsAsNew) {
  TempDir dir;
  auto config = storage_config(dir);
  write_file(config.db_path, "");
  store::open_main_db(config.main_db_settings());
  EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "16\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups"));
}

// The run mode of the configuration reaches both the upgrade and the pool: the
// file is left in WAL mode only on the user's machine, and the pool's connections
// have the mode's journal and busy timeout.
TEST(MainDbOpen, TheRunModePicksTheConnectionSettings) {
  struct Case {
    bool native;
    const char* file_mode;  // as a fresh connection of the shell finds the file
    const char* pool_mode;
    // In milliseconds, the unit of SQLite's busy_timeout.
    std::int64_t busy_timeout;
  };
  // The two cases need separate folders: WAL mode is stored in the database file, so a file from
  // the native case would carry it into the other one.
  for (const Case& c :
       {Case{true, "wal\n", "wal", 5000}, Case{false, "delete\n", "truncate", 2000}}) {
    TempDir dir;
    auto config = storage_config(dir, c.native);
    auto db = store::open_main_db(config.main_db_settings());
    EXPECT_EQ(db.path, config.db_path);
    // Held until the end of the round, so the shell below looks at the file while a connection of
    // the pool is still open.
    auto conn = db.conn();
    EXPECT_EQ(conn->query_text("PRAGMA journal_mode"), c.pool_mode) << c.native;
    EXPECT_EQ(conn->query_int64("PRAGMA busy_timeout"), c.busy_timeout) << c.native;
    // WAL is a property of the file and any later connection finds it. TRUNCATE belongs to the
    // connection that asked for it, so the shell falls back to SQLite's default and reports
    // "delete".
    EXPECT_EQ(sql(config.db_path, "PRAGMA journal_mode"), c.file_mode) << c.native;
  }
}

// The schema at version 16, written out from its description (not from the
// migration texts): every object, every column, every reference.
TEST(MainDbSchema, MatchesTheCurrentSchema) {
  TempDir dir;
  auto config = storage_config(dir);
  store::open_main_db(config.main_db_settings());

  // The name filter leaves out SQLite's own objects, among them the automatic indexes behind
  // UNIQUE and PRIMARY KEY. A lost UNIQUE constraint therefore does not show in this list; the
  // primary keys show in the pk column of the next query. A new table, index or trigger has to be
  // added here in sorted order.
  EXPECT_EQ(sql(config.db_path,
                "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                "ORDER BY type, name"),
            "index|active_review_by_review|active_review\n"
            "index|branch_section_members|branch_section_member\n"
            "index|comment_file|comment\n"
            "index|comment_view|comment\n"
            "index|repo_active|repo\n"
            "index|repo_source|repo\n"
            "index|review_comment_by_comment|review_comment\n"
            "index|review_merged_into|review\n"
            "index|review_message_comment|review_message\n"
            "index|review_repo|review\n"
            "index|workstream_artifact_entry|workstream_artifact\n"
            "index|workstream_entry_ticket|workstream_entry\n"
            "index|workstream_ticket_position|workstream_ticket\n"
            "index|workstream_ticket_project|workstream_ticket\n"
            "index|workstream_ticket_status|workstream_ticket\n"
            "table|active_review|active_review\n"
            "table|branch_activity|branch_activity\n"
            "table|branch_base|branch_base\n"
            "table|branch_description|branch_description\n"
            "table|branch_section|branch_section\n"
            "table|branch_section_import|branch_section_import\n"
            "table|branch_section_member|branch_section_member\n"
            "table|comment|comment\n"
            "table|meta|meta\n"
            "table|repo|repo\n"
            "table|review|review\n"
            "table|review_comment|review_comment\n"
            "table|review_message|review_message\n"
            "table|source|source\n"
            "table|workstream_artifact|workstream_artifact\n"
            "table|workstream_entry|workstream_entry\n"
            "table|workstream_project|workstream_project\n"
            "table|workstream_ticket|workstream_ticket\n"
            "trigger|repo_archive_section|repo\n");

  // table|column|type|notnull|default|pk
  EXPECT_EQ(
      sql(config.db_path,
          "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master m, "
          "pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid"),
      "active_review|repo_id|INTEGER|1||1\n"
      "active_review|stream_key|TEXT|1||2\n"
      "active_review|review_id|TEXT|1||0\n"
      "active_review|started_at|TEXT|1||0\n"
      "branch_activity|repo_id|INTEGER|1||1\n"
      "branch_activity|branch|TEXT|1||2\n"
      "branch_activity|touched_at|INTEGER|1||0\n"
      "branch_base|repo_id|INTEGER|1||1\n"
      "branch_base|branch|TEXT|1||2\n"
      "branch_base|base|TEXT|1||0\n"
      "branch_base|updated_at|TEXT|1||0\n"
      "branch_description|repo_id|INTEGER|1||1\n"
      "branch_description|branch|TEXT|1||2\n"
      "branch_description|body|TEXT|1||0\n"
      "branch_description|author|TEXT|1|'agent'|0\n"
      "branch_description|updated_at|TEXT|1||0\n"
      "branch_section|repo_id|INTEGER|1||1\n"
      "branch_section|id|TEXT|1||2\n"
      "branch_section|name|TEXT|1||0\n"
      "branch_section|kind|TEXT|1||0\n"
      "branch_section|position|INTEGER|1||0\n"
      "branch_section_import|repo_id|INTEGER|1||1\n"
      "branch_section_import|client_id|TEXT|1||2\n"
      "branch_section_member|repo_id|INTEGER|1||1\n"
      "branch_section_member|branch|TEXT|1||2\n"
      "branch_section_member|section_id|TEXT|0||0\n"
      "comment|id|TEXT|0||1\n"
      "comment|repo_id|INTEGER|1||0\n"
      "comment|view_kind|TEXT|1||0\n"
      "comment|view_key|TEXT|1||0\n"
      "comment|branch|TEXT|0||0\n"
      "comment|file_path|TEXT|1||0\n"
      "comment|side|TEXT|1||0\n"
      "comment|line|INTEGER|0||0\n"
      "comment|anchor_text|TEXT|1|''|0\n"
      "comment|anchor_ctx|TEXT|1|'[]'|0\n"
      "comment|orphaned|INTEGER|1|0|0\n"
      "comment|resolved|INTEGER|1|0|0\n"
      "comment|body|TEXT|1||0\n"
      "comment|created_at|TEXT|1||0\n"
      "comment|updated_at|TEXT|1||0\n"
      "comment|author|TEXT|0||0\n"
      "meta|key|TEXT|0||1\n"
      "meta|value|TEXT|1||0\n"
      "repo|id|INTEGER|0||1\n"
      "repo|slug|TEXT|1||0\n"
      "repo|source_id|INTEGER|1||0\n"
      "repo|rel_path|TEXT|1||0\n"
      "repo|display_name|TEXT|1||0\n"
      "repo|active|INTEGER|1|1|0\n"
      "repo|created_at|TEXT|1||0\n"
      "repo|default_branch_override|TEXT|0||0\n"
      "repo|section_revision|INTEGER|1|0|0\n"
      "review|id|TEXT|0||1\n"
      "review|repo_id|INTEGER|1||0\n"
      "review|title|TEXT|0||0\n"
      "review|view_kind|TEXT|1||0\n"
      "review|view_key|TEXT|1||0\n"
      "review|branch|TEXT|0||0\n"
      "review|status|TEXT|1|'active'|0\n"
      "review|merged_into|TEXT|0||0\n"
      "review|created_at|TEXT|1||0\n"
      "review|decision|TEXT|0||0\n"
      "review|author|TEXT|0||0\n"
      "review_comment|review_id|TEXT|1||1\n"
      "review_comment|comment_id|TEXT|1||2\n"
      "review_message|id|TEXT|0||1\n"
      "review_message|comment_id|TEXT|1||0\n"
      "review_message|author|TEXT|1||0\n"
      "review_message|body|TEXT|1||0\n"
      "review_message|commit_sha|TEXT|0||0\n"
      "review_message|created_at|TEXT|1||0\n"
      "source|id|INTEGER|0||1\n"
      "source|kind|TEXT|1||0\n"
      "source|label|TEXT|1||0\n"
      "source|ssh_host|TEXT|0||0\n"
      "source|root|TEXT|1||0\n"
      "source|status|TEXT|1|'unknown'|0\n"
      "source|stale|INTEGER|1|0|0\n"
      "source|last_connected_at|TEXT|0||0\n"
      "source|last_error|TEXT|0||0\n"
      "source|created_at|TEXT|1||0\n"
      "workstream_artifact|id|TEXT|0||1\n"
      "workstream_artifact|entry_id|TEXT|1||0\n"
      "workstream_artifact|type|TEXT|1||0\n"
      "workstream_artifact|name|TEXT|1||0\n"
      "workstream_artifact|url|TEXT|1||0\n"
      "workstream_artifact|mime|TEXT|0||0\n"
      "workstream_artifact|size|INTEGER|0||0\n"
      "workstream_artifact|created_at|TEXT|1||0\n"
      "workstream_entry|id|TEXT|0||1\n"
      "workstream_entry|ticket_id|TEXT|1||0\n"
      "workstream_entry|author|TEXT|1||0\n"
      "workstream_entry|author_id|TEXT|0||0\n"
      "workstream_entry|kind|TEXT|1||0\n"
      "workstream_entry|body|TEXT|1|''|0\n"
      "workstream_entry|created_at|TEXT|1||0\n"
      "workstream_project|id|TEXT|0||1\n"
      "workstream_project|name|TEXT|1||0\n"
      "workstream_project|color|TEXT|1||0\n"
      "workstream_project|created_at|TEXT|1||0\n"
      "workstream_ticket|id|TEXT|0||1\n"
      "workstream_ticket|title|TEXT|1||0\n"
      "workstream_ticket|status|TEXT|1|'open'|0\n"
      "workstream_ticket|project_id|TEXT|1||0\n"
      "workstream_ticket|labels|TEXT|1|'[]'|0\n"
      "workstream_ticket|lock_agent_id|TEXT|0||0\n"
      "workstream_ticket|lock_acquired_at|TEXT|0||0\n"
      "workstream_ticket|lock_expires_at|TEXT|0||0\n"
      "workstream_ticket|position|REAL|1|0|0\n"
      "workstream_ticket|created_at|TEXT|1||0\n"
      "workstream_ticket|updated_at|TEXT|1||0\n");

  // table|from|parent|to|on delete
  EXPECT_EQ(
      sql(config.db_path,
          "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m, "
          "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
          "ORDER BY m.name, f.\"from\", f.\"table\""),
      "active_review|repo_id|repo|id|CASCADE\n"
      "active_review|review_id|review|id|CASCADE\n"
      "branch_activity|repo_id|repo|id|CASCADE\n"
      "branch_base|repo_id|repo|id|CASCADE\n"
      "branch_description|repo_id|repo|id|CASCADE\n"
      "branch_section|repo_id|repo|id|CASCADE\n"
      "branch_section_import|repo_id|repo|id|CASCADE\n"
      "branch_section_member|repo_id|branch_section|repo_id|CASCADE\n"
      "branch_section_member|repo_id|repo|id|CASCADE\n"
      "branch_section_member|section_id|branch_section|id|CASCADE\n"
      "comment|repo_id|repo|id|CASCADE\n"
      "repo|source_id|source|id|RESTRICT\n"
      "review|merged_into|review|id|SET NULL\n"
      "review|repo_id|repo|id|CASCADE\n"
      "review_comment|comment_id|comment|id|CASCADE\n"
      "review_comment|review_id|review|id|CASCADE\n"
      "review_message|comment_id|comment|id|CASCADE\n"
      "workstream_artifact|entry_id|workstream_entry|id|CASCADE\n"
      "workstream_entry|ticket_id|workstream_ticket|id|CASCADE\n"
      "workstream_ticket|project_id|workstream_project|id|RESTRICT\n");
  // Empty output means that no object of any type has such a name. The underscore in a LIKE
  // pattern stands for any one character, so the pattern is a little wider than the literal
  // prefix.
  EXPECT_EQ(sql(config.db_path,
                "SELECT name FROM sqlite_master WHERE name LIKE 'repo_file%' OR "
                "name = 'repo_index_state'"),
            "");
}

// The constraints of version 16 that the app relies on, one statement each on a
// fresh database with one repository.
TEST(MainDbSchema, ConstraintsHold) {
  TempDir dir;
  auto config = storage_config(dir);
  auto db = store::open_main_db(config.main_db_settings());
  auto conn = db.conn();
  // Source 1 is the local source that a new database already contains, so the reference holds
  // without another insert.
  conn->exec(
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
      "VALUES (7, 'r', 1, 'r', 'R', 'now')");
  // Nothing here inserted this section: adding the repository created it, through the trigger on
  // repo. The first three cases below depend on its being there.
  EXPECT_EQ(
      conn->query_text("SELECT name FROM branch_section WHERE repo_id = 7 AND id = 'archive'"),
      "Archived");

  // The statements run in order on one connection, and what succeeds stays for the next. The first
  // three clash with the archive section: by name regardless of letter case, by a second section
  // of kind archive, and by the primary key (7, 'archive'). The fourth can use the id 'x' because
  // the first was refused. Source 1 cannot be deleted while repository 7 refers to it, and
  // repository 99 does not exist.
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      {"INSERT INTO branch_section VALUES (7, 'x', 'ARCHIVED', 'custom', 1)", false},
      {"INSERT INTO branch_section VALUES (7, 'archive2', 'Other', 'archive', 1)", false},
      {"INSERT INTO branch_section VALUES (7, 'archive', 'Other', 'custom', 1)", false},
      {"INSERT INTO branch_section VALUES (7, 'x', 'Mine', 'custom', 1)", true},
      {"INSERT INTO workstream_ticket (id, title, status, project_id, created_at, updated_at) "
       "VALUES ('t', 't', 'backlog', 'inbox', 'a', 'a')",
       true},
      {"INSERT INTO workstream_ticket (id, title, status, project_id, created_at, updated_at) "
       "VALUES ('u', 'u', 'later', 'inbox', 'a', 'a')",
       false},
      {"INSERT INTO review (id, repo_id, view_kind, view_key, created_at, decision) "
       "VALUES ('r1', 7, 'branch', 'main', 'a', 'maybe')",
       false},
      {"DELETE FROM source WHERE id = 1", false},
      {"INSERT INTO comment (id, repo_id, view_kind, view_key, file_path, side, body, created_at, "
       "updated_at) VALUES ('c', 99, 'branch', 'main', 'f', 'new', 'b', 'a', 'a')",
       false},
  };
  // A refusal has to arrive as SqliteError. Any other exception leaves the loop and fails the
  // test, and the statement is printed with a wrong outcome because the cases have no names.
  for (const auto& c : cases) {
    bool ok = true;
    try {
      conn->exec(c.sql);
    } catch (const sqlite::SqliteError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.sql;
  }
  // Removing the repository removes everything hanging off it.
  conn->exec("INSERT INTO branch_section_member VALUES (7, 'b', NULL)");
  // The member's section_id is NULL, so its reference to branch_section is not enforced and
  // deleting the sections would leave it behind. It is the direct reference from repo_id to repo
  // that removes this row.
  conn->exec("DELETE FROM repo WHERE id = 7");
  // The sum has no filter on the repository because 7 is the only one. Before the delete it would
  // be 3: the sections 'archive' and 'x', and the member 'b'.
  EXPECT_EQ(conn->query_int64("SELECT (SELECT count(*) FROM branch_section) + "
                              "(SELECT count(*) FROM branch_section_member)"),
            0);
}

TEST(MainDbUpgrade, FromV2KeepsEveryRowAndId) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 2);
  // The inserts without column names follow the column order of v2, where repo has no source_id
  // yet. Ids 5 and 9 leave gaps on purpose: a rebuild that numbered the rows afresh would give 1
  // and 2 and break the comparisons below. Both repositories have a comment and a review, and beta
  // is inactive, so the active flag is seen to survive as well.
  sql(config.db_path,
      "INSERT INTO repo VALUES (5, 'alpha', 'code/alpha', 'Alpha', 1, '2024-01-01T00:00:00Z');"
      "INSERT INTO repo VALUES (9, 'beta', 'code/beta', 'Beta', 0, '2024-01-02T00:00:00Z');"
      "INSERT INTO comment (id, repo_id, view_kind, view_key, file_path, side, line, body, "
      "  created_at, updated_at) VALUES ('c1', 5, 'branch', 'main', 'a.rs', 'new', 3, 'hi', 't', "
      "'t'),"
      "  ('c2', 9, 'commit', 'abc', 'b.rs', 'old', 1, 'yo', 't', 't');"
      "INSERT INTO review (id, repo_id, view_kind, view_key, created_at) VALUES "
      "  ('r1', 5, 'branch', 'main', 't'), ('r2', 9, 'commit', 'abc', 't');"
      "INSERT INTO review_comment VALUES ('r1', 'c1'), ('r2', 'c2');"
      "INSERT INTO review_message VALUES ('m1', 'c1', 'agent', 'done', 'abc', 't');"
      "INSERT INTO active_review VALUES (5, 'branch:main', 'r1', 't');");

  store::MainDb db = store::open_main_db(config.main_db_settings());

  // Both repositories end up at source 1, which did not exist as a column in the rows inserted
  // above.
  EXPECT_EQ(
      sql(config.db_path, "SELECT id, slug, source_id, rel_path, active FROM repo ORDER BY id"),
      "5|alpha|1|code/alpha|1\n9|beta|1|code/beta|0\n");
  // With foreign keys on, SQLite deletes a table's rows before dropping it, and that cascades. A
  // migration that rebuilt repo with the switch on would leave this and the following tables
  // empty, even though repo itself looked right.
  EXPECT_EQ(sql(config.db_path, "SELECT id, repo_id FROM comment ORDER BY id"), "c1|5\nc2|9\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id, repo_id FROM review ORDER BY id"), "r1|5\nr2|9\n");
  EXPECT_EQ(sql(config.db_path, "SELECT * FROM review_comment ORDER BY 1"), "r1|c1\nr2|c2\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id, comment_id FROM review_message"), "m1|c1\n");
  EXPECT_EQ(sql(config.db_path, "SELECT repo_id, review_id FROM active_review"), "5|r1\n");
  // Repositories that were there before sections existed get their archive section from the
  // upgrade. One line for each id also shows that none got two.
  EXPECT_EQ(sql(config.db_path, "SELECT repo_id FROM branch_section ORDER BY 1"), "5\n9\n");
  EXPECT_EQ(sql(config.db_path, "PRAGMA foreign_key_check"), "");
  // The switch belongs to a connection and is not stored in the file, so it has to be read from a
  // connection of the pool.
  EXPECT_EQ(db.conn()->query_int64("PRAGMA foreign_keys"), 1);
  // The copy is named after the version that was found, not the one being upgraded to.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/backups/veld-mark-pre-v2.db"));
}

TEST(MainDbUpgrade, FromV6KeepsTicketsEntriesAndArtifacts) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 6);
  // The rows cover both sides of the optional columns: t1 has a lock and t2 has none, a1 has a
  // type and size and a2 has neither. They also form a chain of two levels, from artifact to entry
  // to ticket, so a cascade set off by rebuilding the ticket table would empty both lower tables.
  sql(config.db_path,
      "INSERT INTO workstream_ticket (id, title, status, project_id, labels, lock_agent_id, "
      "  lock_acquired_at, lock_expires_at, position, created_at, updated_at) VALUES "
      "  ('t1', 'One', 'in_progress', 'inbox', '[\"a\"]', 'ag', 'x', 'y', 2461034.5, "
      "   '2024-01-01T00:00:00Z', 'u1'),"
      "  ('t2', 'Two', 'done', 'inbox', '[]', NULL, NULL, NULL, 3.0, '2024-01-02T00:00:00Z', 'u2');"
      "INSERT INTO workstream_entry VALUES ('e1', 't1', 'user', NULL, 'issue', 'please', 'c'),"
      "  ('e2', 't1', 'agent', 'ag', 'report', 'done', 'd'), ('e3', 't2', 'user', NULL, 'note', "
      "'', 'e');"
      "INSERT INTO workstream_artifact VALUES ('a1', 'e2', 'image', 'shot.png', "
      "  '/workstream-files/x.png', 'image/png', 12, 'd'), ('a2', 'e3', 'link', 'l', 'https://x', "
      "  NULL, NULL, 'e');");

  store::MainDb db = store::open_main_db(config.main_db_settings());

  // Selecting all columns also pins their order in the rebuilt table. The position 2461034.5 has
  // to come through as a number with its fraction, and the missing lock values print as nothing.
  EXPECT_EQ(sql(config.db_path, "SELECT * FROM workstream_ticket ORDER BY id"),
            "t1|One|in_progress|inbox|[\"a\"]|ag|x|y|2461034.5|2024-01-01T00:00:00Z|u1\n"
            "t2|Two|done|inbox|[]||||3.0|2024-01-02T00:00:00Z|u2\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id, ticket_id FROM workstream_entry ORDER BY id"),
            "e1|t1\ne2|t1\ne3|t2\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id, entry_id FROM workstream_artifact ORDER BY id"),
            "a1|e2\na2|e3\n");
  EXPECT_EQ(sql(config.db_path, "PRAGMA foreign_key_check"), "");
  // The rebuilt table takes the new status, and still cascades to entries.
  auto conn = db.conn();
  conn->exec("UPDATE workstream_ticket SET status = 'backlog' WHERE id = 't2'");
  // Deleting t1 takes e1 and e2 with it, and e2 takes a1. What remains is e3 with its artifact a2,
  // hence the two counts of 1.
  conn->exec("DELETE FROM workstream_ticket WHERE id = 't1'");
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM workstream_entry"), 1);
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM workstream_artifact"), 1);
}

// V6 numbers the tickets of a V5 board by creation time. The times are texts
// whose fraction has no, three or nine digits, and within one second a text
// without a fraction sorts after those with one: the positions must follow the
// times, not the texts.
TEST(MainDbUpgrade, V6NumbersTicketsByTheirCreationTime) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 5);
  struct Row {
    std::string id, created_at;
    // The same moment worked out by hand, so that the expected position does not rest on SQLite's
    // own reading of the text.
    double unix_seconds;
  };
  // The dot sorts before the letter Z, so as texts the order would be earlier, nanos, millis,
  // whole. By time, whole comes before nanos. The rows are listed in neither order, so positions
  // that merely followed the inserts would fail as well.
  const std::vector<Row> rows = {
      {"nanos", "2024-05-06T07:08:09.123456789Z", 1714979289.123456789},
      {"whole", "2024-05-06T07:08:09Z", 1714979289.0},
      {"millis", "2024-05-06T07:08:09.250Z", 1714979289.25},
      {"earlier", "2023-12-31T23:59:59.999Z", 1704067199.999},
  };
  for (const auto& r : rows) {
    sql(config.db_path,
        "INSERT INTO workstream_ticket (id, title, project_id, created_at, updated_at) VALUES ('" +
            r.id + "', 't', 'inbox', '" + r.created_at + "', 'u')");
  }

  store::MainDb db = store::open_main_db(config.main_db_settings());

  auto conn = db.conn();
  // Checks that the position is exactly what julianday gives. A time that julianday could not read
  // would yield NULL, and a comparison with NULL is not counted, so the loop below is needed to
  // compare with independent values.
  EXPECT_EQ(conn->query_int64(
                "SELECT count(*) FROM workstream_ticket WHERE position <> julianday(created_at)"),
            0);
  // Julian day 2440587.5 is the start of Unix time, and a day has 86400 seconds. For "whole",
  // 1714979289 / 86400 is about 19849.2973, which gives a position near 2460436.7973. The
  // tolerance is 1.1 milliseconds expressed in days, enough for the digits of "nanos" beyond the
  // millisecond.
  for (const auto& r : rows) {
    auto st = conn->prepare("SELECT position FROM workstream_ticket WHERE id = ?1");
    st.bind(1, r.id);
    ASSERT_TRUE(st.step()) << r.id;
    // SQLite keeps julian days to the millisecond.
    EXPECT_NEAR(st.real(0), r.unix_seconds / 86400.0 + 2440587.5, 0.0011 / 86400.0) << r.id;
  }
  // Although the fractions are cut to milliseconds, the three times within one second still get
  // different positions, so the order is settled without a tie.
  EXPECT_EQ(sql(config.db_path, "SELECT id FROM workstream_ticket ORDER BY position"),
            "earlier\nwhole\nnanos\nmillis\n");
}

TEST(MainDbUpgrade, FromV9CopiesFirstThenAppliesTheRest) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 9);
  // The branch_base row is looked for in both files afterwards: in the copy to show that it holds
  // data, and in the upgraded file to show that nothing was lost.
  sql(config.db_path,
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
      "  VALUES (3, 's', 1, 'p', 'S', 't');"
      "INSERT INTO branch_base VALUES (3, 'feature', 'develop', 't');");
  // Made after the v9 file has been built, so the captured text holds the messages of the upgrade
  // alone.
  LogCapture log;
  store::open_main_db(config.main_db_settings());
  auto text = log.text();

  auto copy = dir / "data/backups/veld-mark-pre-v9.db";
  EXPECT_NE(text.find("upgrading the database from v9; the old one is saved at " + copy.string()),
            std::string::npos)
      << text;
  // Starts at v10: the version stored in the file is the last one applied, and the upgrade goes on
  // with the next.
  EXPECT_EQ(migration_lines(text), "v10 v11 v12 v13 v14 v15 v16 ");
  // No unfinished file may stay beside the copy once the upgrade is through.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups/.veld-mark-pre-v9.db.partial"));
  // Version 9 in the copy shows that it was taken before the first migration changed anything.
  EXPECT_EQ(sql(copy, "PRAGMA user_version"), "9\n");
  EXPECT_EQ(sql(copy, "SELECT * FROM branch_base"), "3|feature|develop|t\n");
  EXPECT_EQ(sql(config.db_path, "SELECT * FROM branch_base"), "3|feature|develop|t\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id, slug FROM repo"), "3|s\n");
  EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "16\n");
}

// One row of sqlite_master; `sql` is empty for the indexes that stand for a
// UNIQUE or PRIMARY KEY constraint.
struct SchemaObject {
  std::string type, name, table, sql;
  // Compares type, name, table and sql in that order and also supplies ==. The binary search and
  // the comparison of whole vectors below both rely on it.
  auto operator<=>(const SchemaObject&) const = default;
};

// GoogleTest prints values through this operator. The line break in front puts each object on its
// own line when two whole schemas differ.
std::ostream& operator<<(std::ostream& out, const SchemaObject& o) {
  return out << "\n  " << o.type << " " << o.name << " on " << o.table << ": " << o.sql;
}

// The rows are ordered by type and name, which is also how SchemaObject compares first. SQLite's
// default text order goes by bytes, as std::string's does, so the result is sorted for
// std::binary_search without another sort.
std::vector<SchemaObject> schema_objects(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path);
  auto st = conn.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  std::vector<SchemaObject> out;
  while (st.step()) {
    // SQLite stores NULL as the sql of its automatic indexes, so that column is read as optional.
    out.push_back({st.text(0), st.text(1), st.text(2), st.opt_text(3).value_or("")});
  }
  return out;
}

// A file left at any older version, upgraded the normal way, ends with exactly
// the schema of a new file, and no migration loses an index or trigger of a
// table it keeps (one that rebuilds a table must make each of them again). A
// few rows, each put in at the oldest version whose tables hold it, come through.
TEST(MainDbUpgrade, EveryOlderVersionEndsWithTheSchemaOfANewFile) {
  TempDir fresh_dir;
  auto fresh = storage_config(fresh_dir);
  store::open_main_db(fresh.main_db_settings());
  // The reference for the whole loop. A new file runs through the same migrations, so any
  // difference later comes from having stopped at an older version on the way.
  const auto fresh_schema = schema_objects(fresh.db_path);

  // Both bounds are inclusive. The order matters, since the rows are inserted from top to bottom
  // and comments, reviews, descriptions and members refer to repository 4. That repository has two
  // inserts because repo has a source_id column from v3 on; their ranges do not overlap, so a
  // version takes exactly one of them.
  struct Row {
    std::int64_t from, to;  // the versions whose tables take this insert
    const char* insert;
    const char* kept;  // its line in `kept_query` after the upgrade
  } rows[] = {
      {1, 2,
       "INSERT INTO repo (id, slug, rel_path, display_name, created_at) "
       "VALUES (4, 'r', 'code/r', 'R', 't')",
       "repo|4|r|1"},
      {3, 16,
       "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
       "VALUES (4, 'r', 1, 'code/r', 'R', 't')",
       "repo|4|r|1"},
      {1, 16,
       "INSERT INTO comment (id, repo_id, view_kind, view_key, file_path, side, body, created_at, "
       "updated_at) VALUES ('c1', 4, 'branch', 'main', 'a.rs', 'new', 'hi', 't', 't');"
       "INSERT INTO review (id, repo_id, view_kind, view_key, created_at) "
       "VALUES ('r1', 4, 'branch', 'main', 't');"
       "INSERT INTO review_comment VALUES ('r1', 'c1')",
       "comment|c1|r1|hi"},
      {5, 16,
       "INSERT INTO workstream_ticket (id, title, project_id, created_at, updated_at) "
       "VALUES ('t1', 'One', 'inbox', '2024-01-01T00:00:00Z', 'u');"
       "INSERT INTO workstream_entry VALUES ('e1', 't1', 'user', NULL, 'issue', 'x', 'c')",
       "ticket|t1|e1|open"},
      {11, 16,
       "INSERT INTO branch_description (repo_id, branch, body, updated_at) "
       "VALUES (4, 'topic', 'why', '2024-05-01T10:00:00Z')",
       "topic|4|why|agent"},
      {14, 16, "INSERT INTO branch_section_member VALUES (4, 'old', 'archive')",
       "member|4|old|archive"},
  };
  // The first column is a fixed tag that tells the parts apart. The joins make a line vanish if
  // either row or the link between them is lost. The query names tables that older versions lack,
  // so it can run only after the upgrade.
  const std::string kept_query =
      "SELECT 'repo', id, slug, source_id FROM repo "
      "UNION ALL SELECT 'comment', c.id, rc.review_id, c.body FROM comment c "
      "  JOIN review_comment rc ON rc.comment_id = c.id "
      "UNION ALL SELECT 'ticket', t.id, e.id, t.status FROM workstream_ticket t "
      "  JOIN workstream_entry e ON e.ticket_id = t.id "
      "UNION ALL SELECT 'topic', repo_id, body, author FROM branch_description "
      "UNION ALL SELECT 'member', repo_id, branch, section_id FROM branch_section_member "
      "ORDER BY 1";

  // Empty in the first round, so v1 is compared with nothing.
  std::vector<SchemaObject> previous;  // the schema one version below
  // The current version is included: such a file has nothing to apply and must come out unchanged.
  for (std::int64_t version = 1; version <= store::schema::CURRENT_VERSION; ++version) {
    SCOPED_TRACE("from v" + std::to_string(version));
    TempDir dir;
    auto config = storage_config(dir);
    make_main_db_at(config.db_path, version);

    const auto before = schema_objects(config.db_path);
    std::set<std::string> tables;
    for (const auto& o : before) {
      if (o.type == "table") tables.insert(o.name);
    }
    for (const auto& o : previous) {
      // Tables are skipped because a migration may change them, and so are the indexes and
      // triggers of tables that this version no longer has.
      if (o.type == "table" || !tables.count(o.table)) continue;
      // The whole object has to match, including its sql text. When v7 rebuilds workstream_ticket,
      // for example, the indexes that v6 had on that table must all be back with the same
      // definition.
      EXPECT_TRUE(std::binary_search(before.begin(), before.end(), o))
          << "migration v" << version << " lost or changed" << o;
    }
    previous = before;

    std::vector<std::string> expected_lines;
    for (const auto& r : rows) {
      // At v2, for example, the first repository insert and the comment insert apply. The expected
      // text is then "comment|c1|r1|hi" followed by "repo|4|r|1".
      if (version < r.from || version > r.to) continue;
      sql(config.db_path, r.insert);
      expected_lines.emplace_back(r.kept);
    }
    // The query sorts by tag, so the expected lines are sorted too. Their tags all differ, so both
    // sides come out in the same order.
    std::sort(expected_lines.begin(), expected_lines.end());
    std::string expected_kept;
    for (const auto& line : expected_lines) expected_kept += line + "\n";

    store::open_main_db(config.main_db_settings());

    EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "16\n");
    EXPECT_EQ(schema_objects(config.db_path), fresh_schema);
    // The status "open" and the author "agent" are not in the inserts: they are column defaults,
    // and must have the same values after the upgrade.
    EXPECT_EQ(sql(config.db_path, kept_query), expected_kept);
    EXPECT_EQ(sql(config.db_path, "PRAGMA foreign_key_check"), "");
  }
}

// Opening a file that is already current is the usual start, so it must not leave another copy
// behind each time.
TEST(MainDbUpgrade, CurrentDatabaseGetsNoCopyAndNoMigration) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 16);
  LogCapture log;
  store::open_main_db(config.main_db_settings());
  auto text = log.text();
  EXPECT_EQ(migration_lines(text), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups"));
}

TEST(MainDbUpgrade, UnwritableBackupsFolderWarnsAndStillUpgrades) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 12);
  // A plain file in the folder's place makes creating the folder fail for every user. Taking away
  // write permission would not stop a test run as root.
  write_file(dir / "data/backups", "a file where the folder should be");
  LogCapture log;
  store::open_main_db(config.main_db_settings());
  auto text = log.text();
  // The copy is best effort: when it cannot be made, the user gets this warning and the upgrade
  // goes ahead without it.
  EXPECT_NE(text.find("could not save a copy of the database before upgrading it"),
            std::string::npos);
  EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "16\n");
}

TEST(MainDbUpgrade, DescriptionTimesSeedBranchActivity) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 12);
  sql(config.db_path,
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
      "  VALUES (1, 's', 1, 'p', 'S', 't');"
      "INSERT INTO branch_description VALUES (1, 'topic', 'why', 'agent', "
      "'2024-05-01T10:00:00Z');");
  store::open_main_db(config.main_db_settings());
  // The time is stored in milliseconds since 1970. The first of May 2024 is day 19844, which is
  // 1714521600 seconds; ten hours add 36000, giving 1714557600, and times 1000 that is the number
  // expected here.
  EXPECT_EQ(sql(config.db_path, "SELECT * FROM branch_activity"), "1|topic|1714557600000\n");
}

// A v14 database may hold move-out rows of repositories deleted since; they
// cannot be carried over with foreign keys on, and must not block the upgrade.
TEST(MainDbUpgrade, MembersOfDeletedRepositoriesDoNotBlockMigration15) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 14);
  // SQLite leaves foreign keys off unless a connection turns them on, and without them the DELETE
  // would cascade to nothing. With them on, the sections of repository 2 go, but its member row
  // has no section to follow.
  sql(config.db_path,
      "PRAGMA foreign_keys = ON;"
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) VALUES "
      "  (1, 'a', 1, 'a', 'A', 't'), (2, 'b', 1, 'b', 'B', 't');"
      "INSERT INTO branch_section_member VALUES (1, 'old', 'archive'), (1, 'out', NULL),"
      "  (2, 'gone', NULL);"
      "DELETE FROM repo WHERE id = 2;");
  // The move-out row of repository 2 outlived it: its section reference is NULL.
  ASSERT_EQ(sql(config.db_path, "SELECT count(*) FROM branch_section_member"), "3\n");

  store::open_main_db(config.main_db_settings());
  // The row "out" stays although its section is NULL as well. What decides is whether the
  // repository still exists, not whether the row names a section.
  EXPECT_EQ(sql(config.db_path, "SELECT * FROM branch_section_member ORDER BY branch"),
            "1|old|archive\n1|out|\n");
  EXPECT_EQ(sql(config.db_path, "PRAGMA foreign_key_check"), "");
}

TEST(MainDbUpgrade, FailedMigrationLeavesThePreviousVersion) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 6);
  // The last statement takes the name that migration v7 uses for its new table, so that migration
  // is certain to fail. The ticket and its entry are there to show that the failure costs no rows.
  sql(config.db_path,
      "INSERT INTO workstream_ticket (id, title, project_id, created_at, updated_at) "
      "  VALUES ('t1', 'One', 'inbox', 'c', 'u');"
      "INSERT INTO workstream_entry VALUES ('e1', 't1', 'user', NULL, 'issue', 'x', 'c');"
      "CREATE TABLE workstream_ticket_v7 (x);");

  try {
    store::open_main_db(config.main_db_settings());
    // Reached only if nothing was thrown. FAIL ends the test at once, so the checks below do not
    // run on an upgraded file.
    FAIL() << "the upgrade should fail";
  } catch (const std::exception& e) {
    // The message has to name the migration and carry SQLite's own reason, since this text is what
    // tells the two apart from other start-up errors.
    EXPECT_STREQ(e.what(), "schema migration v7 failed: table workstream_ticket_v7 already exists");
    // A plain message: never mistaken for damage, so the start-up ends with status 1.
    auto classified = main::classify_database_open_error(std::current_exception());
    // Two exception pointers are equal when they refer to the same exception object, so the error
    // was handed back as it was and not wrapped in a new one.
    EXPECT_EQ(classified, std::current_exception());
  }
  // The file still counts as v6, so the next start tries v7 again and does not go on from a
  // half-changed schema.
  EXPECT_EQ(sql(config.db_path, "PRAGMA user_version"), "6\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id FROM workstream_ticket"), "t1\n");
  EXPECT_EQ(sql(config.db_path, "SELECT id FROM workstream_entry"), "e1\n");
  // The copy of v6 was made before the attempt.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/backups/veld-mark-pre-v6.db"));

  // The switch is back on for the connection that ran the failed migration.
  auto conn = sqlite::Connection::open(config.db_path);
  store::main_conn_settings(conn);
  // Calls the migration directly, because open_main_db gives no access to its connection once it
  // has thrown. The blocking table is still in the file, so v7 fails in the same way.
  EXPECT_THROW(store::schema::migrate(conn, 6), std::runtime_error);
  EXPECT_EQ(conn.query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(conn.in_transaction());

  // At start-up the same failure is returned (status 1), and the lock goes with it.
  EXPECT_THROW(main::open_storage(config), std::runtime_error);
  // Acquiring would throw if the failed start-up still held the lock.
  EXPECT_NO_THROW(store::DatabaseLock::acquire(config.db_path));
}

TEST(MainDbSchema, MigrationRefusedAtCommitLeavesNoTransactionOpen) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "m.db");
  // Without this SQLite would not check the reference at all, and the commit would succeed.
  conn.exec("PRAGMA foreign_keys = ON");
  // The deferred reference is only checked by COMMIT, which then fails.
  const std::string_view migrations[] = {
      "CREATE TABLE a (id INTEGER PRIMARY KEY);"
      "CREATE TABLE b (a_id INTEGER REFERENCES a(id) DEFERRABLE INITIALLY DEFERRED);"
      "INSERT INTO b VALUES (5);"};
  // Passes its own list of one migration, starting from version 0, in place of the real ones. When
  // a deferred reference makes COMMIT fail, SQLite keeps the transaction open, so migrate has to
  // roll back itself; otherwise the connection would stay inside it.
  EXPECT_THROW(store::schema::migrate(conn, 0, migrations), std::runtime_error);
  EXPECT_FALSE(conn.in_transaction());
  // Neither the version nor the tables may remain: a version of 1 without its tables would make
  // the next run skip this migration.
  EXPECT_EQ(conn.query_int64("PRAGMA user_version"), 0);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'"), 0);
}

TEST(MainDbOpen, NewerSchemaIsRefusedBeforeAnyCopy) {
  TempDir dir;
  auto config = storage_config(dir);
  make_main_db_at(config.db_path, 16);
  // Raises just the number and leaves the v16 tables as they are, so the refusal must come from
  // the stored version alone.
  sql(config.db_path, "PRAGMA user_version = 17");
  try {
    // Calls the upgrade step by itself, since the refusal has to happen there, before a pool is
    // opened.
    store::upgrade_main_db(config.main_db_settings());
    FAIL() << "a newer schema must be refused";
  } catch (const store::SchemaTooNew& e) {
    EXPECT_EQ(e.found(), 17);
    EXPECT_EQ(e.supported(), 16);
    EXPECT_STREQ(e.what(),
                 "the database is at schema v17, but this Quillmere only knows up to v16 \u2014 a "
                 "newer version of Quillmere has upgraded it");
  }
  // With no backups folder there was no attempt at a copy, so a refused file leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/backups"));
}

}  // namespace
}  // namespace qm::testing
