// The source status jobs on a real database: every row of the status table
// writes exactly its five values, the store announces only what it stored;
// the probe and the sync job against a real sshd.
#include <gtest/gtest.h>

#include "api/api_server.h"
#include "api/sources/sources.h"
#include "api/sources/sources_status.h"
#include "api/sources/sources_sync.h"
#include "base/api_error.h"
#include "repos/paths.h"
#include "support/sshd_harness.h"

namespace qm::api::sources {
namespace {

using git::SourceFailure;
// Older than any contact a test can record. Timestamps in this layout order as text, so a fresh
// one compares greater as a plain string.
constexpr const char* kOldTime = "2020-01-01T00:00:00Z";

// Runs the jobs directly on the server's database. Sources are inserted with SQL instead of
// through the routes, so a row starts with exactly the values a test chose and no probe has
// touched it.
class SourceJobsTest : public ::testing::Test {
 protected:
  // An SSH source with an earlier contact and error, stale as given.
  std::int64_t add_source(bool stale, const std::string& host = "qm-ok",
                          const std::string& root = "/srv/code") {
    auto conn = f.state()->db.conn();
    // Status, error and contact time all start with values that a successful store must replace,
    // so a write that forgets one of them is noticed.
    conn->execute(
        "INSERT INTO source (kind, label, ssh_host, root, status, stale, last_connected_at,\n"
        "                    last_error, created_at)\n"
        "VALUES ('ssh', 'box', ?1, ?2, 'unknown', ?3, ?4, 'old error', datetime('now'))",
        host, root, stale, kOldTime);
    // The last row id belongs to the connection, so it has to be read from the one that did the
    // insert.
    return conn->last_insert_rowid();
  }
  store::Source source(std::int64_t id) { return load_source_job(f.state()->db, id); }
  // Empties the receiver while counting, and drops events of other kinds. A second call therefore
  // counts only what arrived since the first.
  int repos_changed_events(events::Receiver& rx) {
    int n = 0;
    while (auto got = rx.try_recv()) {
      const auto* event = std::get_if<events::ChangeEvent>(&*got);
      if (event && std::holds_alternative<events::ChangeEvent::ReposChanged>(event->value)) ++n;
    }
    return n;
  }

  testing::ApiServer f;
};

TEST_F(SourceJobsTest, EachOccasionWritesExactlyItsFiveValues) {
  // The two failures differ in both status and message, so a job that wrote a fixed value instead
  // of the one it was given would fail one of the rows.
  const SourceFailure refused{"Permission denied (publickey).", SourceStatus::auth_failed};
  const SourceFailure escaped{"repository escapes configured source root", SourceStatus::offline};
  // One occasion: the flag the row starts with, the write, and the values expected afterwards.
  // When connected is false, last_connected_at must still be kOldTime; when it is true, it must
  // have moved forward.
  struct Row {
    const char* occasion;
    bool stale_before;
    // Receives the source as loaded before the write, so occasions that keep the stale flag can
    // pass s.stale back in.
    std::function<void(const store::MainDb&, const store::Source&)> write;
    SourceStatus status;
    bool stale;
    std::optional<std::string> last_error;
    bool connected;
  };
  const Row rows[] = {
      {"probe failed", false,
       [&](auto& db, auto& s) {
         store_status_job(db, {s.id, refused.status, true, refused.message, false});
       },
       SourceStatus::auth_failed, true, refused.message, false},
      {"probe succeeded at creation", true,
       [](auto& db, auto& s) {
         store_status_job(db, {s.id, SourceStatus::online, false, {}, true});
       },
       SourceStatus::online, false, std::nullopt, true},
      {"probe succeeded in a refresh or the status list", true,
       [](auto& db, auto& s) {
         // Reaching the host says nothing about the copies, so the old flag goes back in: true
         // stays true. Only the creation and a refresh that synced every repository pass false and
         // clear it.
         store_status_job(db, {s.id, SourceStatus::online, s.stale, {}, true});
       },
       SourceStatus::online, true, std::nullopt, true},
      {"refresh: a repository failed to sync", false,
       [&](auto& db, auto& s) {
         store_status_job(db, {s.id, escaped.status, true, escaped.message, false});
       },
       SourceStatus::offline, true, escaped.message, false},
      {"refresh: every repository synced", true,
       [](auto& db, auto& s) {
         store_status_job(db, {s.id, SourceStatus::online, false, {}, true});
       },
       SourceStatus::online, false, std::nullopt, true},
      {"adding: the sync succeeded (stale kept)", true,
       [](auto& db, auto& s) { record_source_online_job(db, s.id, s.stale); }, SourceStatus::online,
       true, std::nullopt, true},
      {"adding: the sync succeeded (not stale)", false,
       [](auto& db, auto& s) { record_source_online_job(db, s.id, s.stale); }, SourceStatus::online,
       false, std::nullopt, true},
      {"adding: the sync failed over an older copy", false,
       [&](auto& db, auto& s) { record_source_failure_job(db, s.id, refused); },
       SourceStatus::auth_failed, true, refused.message, false},
      {"browsing: the discovery succeeded", true,
       [](auto& db, auto& s) {
         store_status_job(db, {s.id, SourceStatus::online, s.stale, {}, true});
       },
       SourceStatus::online, true, std::nullopt, true},
      {"browsing: the discovery failed", false,
       [&](auto& db, auto& s) {
         store_status_job(db, {s.id, escaped.status, true, escaped.message, false});
       },
       SourceStatus::offline, true, escaped.message, false},
  };
  // Inserted before the loop and never written to by an occasion. An update that missed its id
  // condition would overwrite this row and show in the comparison at the end.
  const store::Source neighbour_before = source(add_source(false));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.occasion);
    // A fresh source for each occasion, so no row inherits what an earlier one wrote.
    const store::Source before = source(add_source(row.stale_before));
    row.write(f.state()->db, before);
    const store::Source after = source(before.id);
    EXPECT_EQ(after.status, row.status);
    EXPECT_EQ(after.stale, row.stale);
    EXPECT_EQ(after.last_error, row.last_error);
    if (row.connected) {
      ASSERT_TRUE(after.last_connected_at);
      EXPECT_GT(*after.last_connected_at, std::string(kOldTime));
    } else {
      EXPECT_EQ(after.last_connected_at, std::optional<std::string>(kOldTime));
    }
    // Nothing else of the row, and no other row, changes.
    EXPECT_EQ(after.label, before.label);
    EXPECT_EQ(after.ssh_host, before.ssh_host);
    EXPECT_EQ(after.root, before.root);
    EXPECT_EQ(after.kind, before.kind);
  }
  const store::Source neighbour_after = source(neighbour_before.id);
  EXPECT_EQ(neighbour_after.status, neighbour_before.status);
  EXPECT_EQ(neighbour_after.last_error, neighbour_before.last_error);
  EXPECT_EQ(neighbour_after.last_connected_at, neighbour_before.last_connected_at);
  // An unknown id changes nothing and is no error.
  EXPECT_NO_THROW(store_status_job(f.state()->db, {9999, SourceStatus::online, false, {}, true}));
}

TEST_F(SourceJobsTest, TheStoreAnnouncesOnlyWhatItStored) {
  const std::int64_t id = add_source(true);
  // The subscription must exist before the store runs, or its announcement would have no receiver
  // here.
  events::Receiver rx = f.state()->events.subscribe();
  f.run(store_source_status(*f.state(), {id, SourceStatus::online, true, std::nullopt, true}));
  EXPECT_EQ(source(id).status, SourceStatus::online);
  EXPECT_EQ(repos_changed_events(rx), 1);

  // Makes SQLite abort each later update of a source, so the next store meets a real database
  // error and the row keeps its values.
  f.state()->db.conn()->exec(
      "CREATE TRIGGER refuse_status BEFORE UPDATE ON source\n"
      "BEGIN SELECT RAISE(ABORT, 'status writes refused'); END");
  try {
    f.run(store_source_status(*f.state(), {id, SourceStatus::offline, true, "x", false}));
    ADD_FAILURE() << "the refused write succeeded";
  } catch (const ApiError& e) {
    // The database error must reach the caller as an ApiError, not be swallowed, since the caller
    // would otherwise take the status for stored.
    EXPECT_EQ(e.kind_text(), "internal");
  }
  EXPECT_EQ(source(id).status, SourceStatus::online);
  // The count above already drained the first store's event, so zero here means the refused write
  // announced nothing.
  EXPECT_EQ(repos_changed_events(rx), 0);
}

TEST_F(SourceJobsTest, ActiveRepositoriesOldestFirstThenByNameIgnoringCase) {
  const std::int64_t id = add_source(false);
  const std::int64_t other = add_source(false);
  auto conn = f.state()->db.conn();
  // The inactive row and the other source's row carry the earliest dates, so either would head the
  // list if its filter were missing. "late" is inserted first but must come last, and the two rows
  // of 2024-01-01 are decided by name.
  const std::tuple<const char*, const char*, std::int64_t, int, const char*> repos[] = {
      {"late", "Late", id, 1, "2024-02-01"},
      {"beta", "beta", id, 1, "2024-01-01"},
      {"alpha", "Alpha", id, 1, "2024-01-01"},
      {"gone", "Gone", id, 0, "2023-01-01"},
      {"elsewhere", "Elsewhere", other, 1, "2023-01-01"},
  };
  for (const auto& [slug, name, source_id, active, created] : repos) {
    conn->execute(
        "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at)\n"
        "VALUES (?1, ?2, ?1, ?3, ?4, ?5)",
        slug, source_id, name, active, created);
  }
  std::vector<std::string> slugs;
  for (const store::Repo& r : active_repos_job(f.state()->db, id)) slugs.push_back(r.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "beta", "late"}));
}

// Adds a real sshd to the database fixture, started anew for each test. As a member of the derived
// class, the harness is destroyed before the server f.
class SourceJobsSshTest : public SourceJobsTest {
 protected:
  void SetUp() override {
    QM_REQUIRE_SSHD();
    harness = std::make_unique<testing::SshdHarness>();
  }
  std::unique_ptr<testing::SshdHarness> harness;
};

// The probe is called on a loaded row and returns its outcome without storing it. A folder below
// the harness's root or a trailing slash passes; a missing path and a plain file both fail with
// exit status 1, since the root has to be a directory.
TEST_F(SourceJobsSshTest, ProbeOutcomes) {
  const std::string root = harness->remote_root().string();
  struct Case {
    const char* host;
    std::string root;
    std::optional<SourceStatus> status;  // none: success
    std::string message;                 // exact, or a part when it is ssh's own text
  } cases[] = {
      {"qm-ok", root, std::nullopt, ""},
      {"qm-ok", root + "/", std::nullopt, ""},
      {"qm-ok", root + "/team/api", std::nullopt, ""},
      {"qm-ok", root + "/missing", SourceStatus::offline, "SSH probe failed with exit status: 1"},
      {"qm-ok", root + "/team/api/README.md", SourceStatus::offline,
       "SSH probe failed with exit status: 1"},
      {"qm-noauth", root, SourceStatus::auth_failed, "Permission denied (publickey)."},
      {"qm-badkey", root, SourceStatus::host_key_failed, "Host key verification failed."},
      {"qm-down", root, SourceStatus::offline, "Connection refused"},
      {"qm-newkey", root, SourceStatus::host_key_failed, "Host key verification failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.root);
    const std::optional<SourceFailure> got = probe_job(source(add_source(false, c.host, c.root)));
    // Stops the test on a mismatch, so that past the continue below both optionals hold a value
    // and can be dereferenced.
    ASSERT_EQ(got.has_value(), c.status.has_value()) << (got ? got->message : "");
    if (!got) continue;
    EXPECT_EQ(got->status, *c.status);
    // rfind with position 0 is a prefix test. The probe's own message is compared whole, while
    // text from ssh is only searched for, because ssh can print more around it.
    if (c.message.rfind("SSH probe", 0) == 0) {
      EXPECT_EQ(got->message, c.message);
    } else {
      EXPECT_NE(got->message.find(c.message), std::string::npos) << got->message;
    }
  }
}

TEST_F(SourceJobsSshTest, TheSyncJobPutsTheCopyWhereTheRepositoryIsRead) {
  const store::Source s = source(add_source(false, "qm-ok", harness->remote_root().string()));
  const auto got = sync_repo_job(*f.state(), s, "team/api");
  // failure_of gives null on success. The message after << is evaluated only when the assertion
  // fails, so the null pointer is not dereferenced. The assertion must come before the std::get
  // calls, which would throw if the result held a failure.
  ASSERT_EQ(remote::failure_of(got), nullptr) << remote::failure_of(got)->message;
  // The job must return the place local_path computes for this source and repository, made
  // absolute, or later reads would look in another folder than the one synced.
  EXPECT_EQ(std::get<std::filesystem::path>(got),
            std::filesystem::absolute(qm::repos::local_path(*f.state()->config, s.id, "team/api")));
  EXPECT_TRUE(std::filesystem::is_directory(std::get<std::filesystem::path>(got) / ".git"));
}

}  // namespace
}  // namespace qm::api::sources
