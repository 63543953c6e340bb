// Row mapping and the shared small statements over repo, source and the branch
// tables, on a real main database.
#include "store/rows.h"

#include <gtest/gtest.h>

#include "store/main_db.h"
#include "support/db_fixture.h"

namespace qm::testing {
namespace {

// Checks how stored rows of source, repo and the branch tables become C++ values, and what the
// small shared statements write back. Each test starts on a fresh main database in its own
// temporary folder; SetUp opens it and takes one pooled connection, which c() hands out for the
// whole test. The members are destroyed in reverse order, so the connection goes back before the
// pool closes, and the folder is removed last.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    main.emplace(store::open_main_db(storage_config(dir).main_db_settings()));
    conn.emplace(main->conn());
  }
  sqlite::Connection& c() { return **conn; }
  TempDir dir;
  std::optional<store::MainDb> main;
  std::optional<sqlite::PooledConnection> conn;
};

TEST_F(Rows, SourceTextsOutsideTheListFallBack) {
  // Matching is exact, so a capital or a trailing space is enough to miss. Kind and status fall
  // back separately: "ssh " becomes local while its host_key_failed is kept.
  struct Case {
    const char* kind;
    const char* status;
    store::SourceKind want_kind;
    SourceStatus want_status;
  } cases[] = {
      {"ssh", "online", store::SourceKind::ssh, SourceStatus::online},
      {"SSH", "Online", store::SourceKind::local, SourceStatus::unknown},
      {"local", "", store::SourceKind::local, SourceStatus::unknown},
      {"ssh ", "host_key_failed", store::SourceKind::local, SourceStatus::host_key_failed},
      {"x", "auth_failed", store::SourceKind::local, SourceStatus::auth_failed},
      {"ssh", "offline ", store::SourceKind::ssh, SourceStatus::unknown},
  };
  // Without this, a CHECK constraint on the table could refuse the unlisted texts before the
  // mapping ever saw them.
  c().exec("PRAGMA ignore_check_constraints = ON");
  // Starts clear of id 1, which the fresh database already uses for its Local source.
  std::int64_t id = 10;
  for (const auto& k : cases) {
    c().execute(
        "INSERT INTO source (id, kind, label, ssh_host, root, status, created_at) "
        "VALUES (?1, ?2, 'l', NULL, '/r', ?3, 't')",
        id, k.kind, k.status);
    // The increment comes after the insert has used the id, so this reads back the row just
    // written.
    auto s = store::source_get(c(), id++);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, k.want_kind) << k.kind;
    EXPECT_EQ(s->status, k.want_status) << k.status;
  }
  EXPECT_FALSE(store::source_get(c(), 999).has_value());
  auto all = store::sources_list(c());
  // The six cases plus the Local source that was there from the start.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[0].label, "Local");
  EXPECT_FALSE(all[0].ssh_host.has_value());
  EXPECT_FALSE(all[0].last_error.has_value());
  EXPECT_EQ(to_text(SourceStatus::host_key_failed), "host_key_failed");
}

TEST_F(Rows, RepoMappingAndOrdering) {
  // Rows 3 and 5 test the listing's filter: only active = 1 is listed, so neither 0 nor 2 appears.
  // The rest sort by creation time first, which puts row 4 (2023-06-01) ahead of rows 2 and 1.
  c().exec(
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, active, created_at, "
      "  default_branch_override) VALUES "
      "  (1, 'b', 1, 'b', 'beta', 1, '2024-01-01', NULL),"
      "  (2, 'a', 1, 'a', 'Alpha', 1, '2024-01-01', 'trunk'),"
      "  (3, 'c', 1, 'c', 'Gamma', 0, '2023-01-01', NULL),"
      "  (4, 'd', 1, 'd', 'delta', 1, '2023-06-01', NULL),"
      "  (5, 'e', 1, 'e', 'Eps', 2, '2023-06-01', NULL)");
  auto repos = store::repos_of_source(c(), 1);
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(repos[0].slug, "d");
  EXPECT_EQ(repos[1].slug, "a");  // same instant: display name ignoring case
  EXPECT_EQ(repos[2].slug, "b");
  EXPECT_TRUE(repos[2].active);
  EXPECT_FALSE(repos[2].default_branch_override.has_value());
  // Reads the two rows the listing left out, so that the mapping of active is seen apart from the
  // filter.
  auto st = c().prepare("SELECT * FROM repo WHERE id IN (3, 5) ORDER BY id");
  auto other = store::rows::collect_repos(st);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_FALSE(other[0].active);
  EXPECT_TRUE(other[1].active);  // any value other than 0
  EXPECT_EQ(repos[1].default_branch_override, "trunk");
  EXPECT_EQ(repos[1].source_id, 1);
  EXPECT_EQ(repos[1].created_at, "2024-01-01");

  // The source id and path say who is asking: the repository at that place may keep its slug, and
  // any other one clashes with it.
  EXPECT_FALSE(store::repo_slug_taken(c(), "a", 1, "a"));  // its own slug
  EXPECT_TRUE(store::repo_slug_taken(c(), "a", 1, "elsewhere"));
  EXPECT_TRUE(store::repo_slug_taken(c(), "c", 1, "new"));  // inactive still holds it
  EXPECT_FALSE(store::repo_slug_taken(c(), "zzz", 1, "new"));
}

TEST_F(Rows, MappingFailsOnMissingColumnsAndWrongTypes) {
  c().exec(
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
      "VALUES (1, 's', 1, 'p', 'S', 't')");
  // The last two cases supply every other column, so only slug can fail. The number 5 is refused
  // and not turned into the text "5".
  struct Case {
    const char* sql;
  } cases[] = {
      {"SELECT id, slug FROM repo"},  // columns missing
      {"SELECT id, 5 AS slug, source_id, rel_path, display_name, active, created_at, "
       "default_branch_override FROM repo"},  // number for text
      {"SELECT id, NULL AS slug, source_id, rel_path, display_name, active, created_at, "
       "default_branch_override FROM repo"},  // NULL for text
  };
  for (const auto& k : cases) {
    auto st = c().prepare(k.sql);
    EXPECT_THROW(store::rows::collect_repos(st), sqlite::ColumnError) << k.sql;
  }
  // No partial list: the second row fails the whole statement.
  auto st = c().prepare("SELECT 'a' UNION ALL SELECT NULL");
  EXPECT_THROW(store::rows::collect_strings(st), sqlite::ColumnError);
  auto ok = c().prepare("SELECT 'x' UNION ALL SELECT 'y'");
  EXPECT_EQ(store::rows::collect_strings(ok), (std::vector<std::string>{"x", "y"}));
}

TEST_F(Rows, SourceStatusUpdates) {
  c().exec("UPDATE source SET last_connected_at = 'earlier', last_error = 'old' WHERE id = 1");
  // The final false leaves last_connected_at alone, so the seeded 'earlier' must survive.
  store::source_set_status(c(), 1, SourceStatus::offline, true, std::string("no route"), false);
  // The shell is a separate process reading the file, so it sees only what has been committed.
  EXPECT_EQ(sql(main->path, "SELECT status, stale, last_error, last_connected_at FROM source"),
            "offline|1|no route|earlier\n");
  // An empty error clears the stored text to NULL, and the final true stamps a new connection
  // time.
  store::source_set_status(c(), 1, SourceStatus::online, false, std::nullopt, true);
  auto s = store::source_get(c(), 1);
  EXPECT_EQ(s->status, SourceStatus::online);
  EXPECT_FALSE(s->stale);
  EXPECT_FALSE(s->last_error.has_value());
  ASSERT_TRUE(s->last_connected_at.has_value());
  EXPECT_NE(*s->last_connected_at, "earlier");
  EXPECT_EQ(s->last_connected_at->back(), 'Z');
  // An update that matches no row is not an error.
  EXPECT_NO_THROW(store::source_set_status(c(), 77, SourceStatus::online, false, std::nullopt, true));
}

TEST_F(Rows, BranchLookupsAndActivity) {
  c().exec(
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
      "VALUES (1, 's', 1, 'p', 'S', 't');"
      "INSERT INTO branch_base VALUES (1, 'topic', 'develop', 't');"
      "INSERT INTO branch_description VALUES (1, 'topic', 'why', 'agent', 'u');"
      "INSERT INTO branch_section VALUES (1, 'mine', 'Mine', 'custom', 2);");
  EXPECT_EQ(store::branch_base_get(c(), 1, "topic"), "develop");
  EXPECT_FALSE(store::branch_base_get(c(), 1, "other").has_value());
  auto d = store::branch_description_get(c(), 1, "topic");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body + "|" + d->author + "|" + d->updated_at, "why|agent|u");
  // Descriptions belong to a repository and a branch together, so the same branch name under
  // repository 2 finds nothing.
  EXPECT_FALSE(store::branch_description_get(c(), 2, "topic").has_value());

  // The stored time only moves forward. The first touch creates the row at 1000; 900 and a
  // repeated 1000 report no change and leave it; 1001 replaces it.
  struct Step {
    std::int64_t at;
    bool changed;
    std::int64_t stored;
  } steps[] = {{1000, true, 1000}, {900, false, 1000}, {1000, false, 1000}, {1001, true, 1001}};
  for (const auto& s : steps) {
    EXPECT_EQ(store::branch_activity_touch(c(), 1, "topic", s.at), s.changed) << s.at;
    EXPECT_EQ(c().query_int64("SELECT touched_at FROM branch_activity"), s.stored) << s.at;
  }

  // The trigger gave the new repository its archive section.
  EXPECT_EQ(
      c().query_text("SELECT group_concat(id || ':' || name || ':' || kind || ':' || position)"
                     " FROM (SELECT * FROM branch_section WHERE repo_id = 1 ORDER BY position)"),
      "archive:Archived:archive:0,mine:Mine:custom:2");
}

}  // namespace
}  // namespace qm::testing
