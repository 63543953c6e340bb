// The default-branch override over real HTTP: the row, the running state, the
// comparison bases and the two events, and a write the database refuses.
#include "api/repos/repos_default_branch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "sqlite/transaction.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using Events = std::vector<std::string>;

// The null branch stands for the whole repository. The tests expect this event after each accepted
// change of the override, whether or not stored bases were cleared.
constexpr const char* kAllBasesChanged =
    R"({"type":"comparison_base_changed","slug":"api","branch":null})";

class DefaultBranch : public testing::RepoWritesTest {
 protected:
  // TEST_F needs a fixture that can be built without arguments, hence the default; the derived
  // fixture passes false to get the container settings.
  explicit DefaultBranch(bool native = true) : RepoWritesTest(native) {}

  // "api" with branches main and develop and a remote-tracking origin/x, and
  // "other"; both watched and open, each with two stored comparison bases.
  void SetUp() override {
    GitRepo api = make_repo("team/api");
    api.git("branch develop");
    // Writes the remote-tracking ref directly, so no remote has to exist. Neither "x" nor
    // "origin/x" becomes a local branch by it.
    api.git("update-ref refs/remotes/origin/x HEAD");
    make_repo("other");
    ASSERT_EQ(add("team/api"), "api");
    ASSERT_EQ(add("other"), "other");
    ASSERT_TRUE(becomes_ready("api"));
    ASSERT_TRUE(becomes_ready("other"));
    // "other" gets the same rows as "api" so that a clearing that reaches beyond its own
    // repository shows up in the counts.
    for (const char* slug : {"api", "other"}) {
      for (const char* branch : {"f1", "f2"}) {
        sql(std::string(
                "INSERT INTO branch_base (repo_id, branch, base, updated_at) SELECT id, '") +
            branch + "', 'develop', 'x' FROM repo WHERE slug = '" + slug + "'");
      }
    }
    // Reading the events also empties the list. This comes after both repositories are ready
    // because an opening announces a change of its own, which would otherwise be counted in the
    // first test request.
    sent_events();
  }

  testing::HttpReply put(const std::string& body) {
    return call("PUT", "/api/repos/api/default-branch", body);
  }
  std::string bases_of(const std::string& slug) {
    return sql_value(
        "SELECT count(*) FROM branch_base JOIN repo ON repo.id = repo_id"
        " WHERE slug = '" +
        slug + "'");
  }
  std::string stored_override() {
    return sql_value("SELECT default_branch_override FROM repo WHERE slug = 'api'");
  }
};

TEST_F(DefaultBranch, AnOverrideIsTrimmedStoredShownAndClearsOnlyThisReposBases) {
  const auto reply = put(R"({"branch":" develop ","clear_branch_bases":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"default_branch":"develop","is_override":true})");
  EXPECT_EQ(sent_events(), (Events{kReposChanged, kAllBasesChanged}));
  EXPECT_EQ(stored_override(), "develop");
  EXPECT_EQ(bases_of("api"), "0");
  EXPECT_EQ(bases_of("other"), "2");
  // The row alone is not enough: the state in memory has to carry the new override too, without a
  // restart.
  auto repo = repo_of("api");
  EXPECT_EQ(repo->default_branch_override(), "develop");
  EXPECT_EQ(repo->default_branch(), "develop");
  EXPECT_EQ(
      call("GET", "/api/r/api").body.find(R"("default_branch":"develop")") != std::string::npos,
      true);

  // The same again changes nothing and still announces both.
  EXPECT_EQ(put(R"({"branch":"develop"})").body,
            R"({"default_branch":"develop","is_override":true})");
  EXPECT_EQ(sent_events(), (Events{kReposChanged, kAllBasesChanged}));
}

TEST_F(DefaultBranch, ABranchThatIsNotLocalIsRefused) {
  // The first two exist only as a remote-tracking ref. The last is the full name of a real local
  // branch and is refused as well: only the short name is accepted.
  for (const char* name : {"x", "origin/x", "nope", "refs/heads/develop"}) {
    SCOPED_TRACE(name);
    const auto reply = put(body_of("branch", name));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              std::string(R"({"detail":"no such branch ')") + name + R"('","kind":"bad_request"})");
  }
  EXPECT_EQ(sent_events(), Events{});
  EXPECT_EQ(stored_override(), "NULL");
}

TEST_F(DefaultBranch, NoBranchClearsTheOverrideAndKeepsTheBases) {
  // A missing key, an explicit null and a name that is empty once trimmed all mean the same.
  for (const char* body : {R"({})", R"({"branch":null})", R"({"branch":" \t "})"}) {
    SCOPED_TRACE(body);
    // Set again in each round, so that there is an override to clear; its events are then read
    // away before the request under test.
    ASSERT_EQ(put(R"({"branch":"develop"})").status, 200);
    sent_events();
    const auto reply = put(body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"default_branch":"main","is_override":false})");
    EXPECT_EQ(sent_events(), (Events{kReposChanged, kAllBasesChanged}));
    EXPECT_EQ(stored_override(), "NULL");
    EXPECT_EQ(repo_of("api")->default_branch_override(), std::nullopt);
    EXPECT_EQ(repo_of("api")->default_branch(), "main");
    // None of the bodies asks for the bases to be cleared, so both rows stay even though the event
    // is sent.
    EXPECT_EQ(bases_of("api"), "2");
  }
}

TEST_F(DefaultBranch, UnknownSlugIsNotFound) {
  // "main" is a valid branch elsewhere, which leaves the slug as the only thing wrong with the
  // request.
  const auto reply = call("PUT", "/api/repos/nope/default-branch", R"({"branch":"main"})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"detail":"no such repo 'nope'","kind":"not_found"})");
}

// Container settings: a locked database gives up after 2 s instead of 5.
class DefaultBranchLocked : public DefaultBranch {
 protected:
  DefaultBranchLocked() : DefaultBranch(false) {}
};

TEST_F(DefaultBranchLocked, ALockedDatabaseIsBusyAndChangesNothing) {
  auto holder = state()->db.conn();
  sqlite::Transaction hold(*holder);
  // Assigns the column to itself: no value changes, but the open transaction now holds SQLite's
  // single write lock, and the request's own write has to wait until it gives up.
  holder->exec("UPDATE repo SET display_name = display_name");

  const auto reply = put(R"({"branch":"develop","clear_branch_bases":true})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header("retry-after"), "5");
  EXPECT_EQ(reply.body,
            R"({"detail":"repo busy: the database is busy, please retry","kind":"busy"})");
  EXPECT_EQ(sent_events(), Events{});
  // Checked while the lock is still held: the state in memory must not run ahead of a row that
  // could not be written.
  EXPECT_EQ(repo_of("api")->default_branch_override(), std::nullopt);
  EXPECT_EQ(repo_of("api")->default_branch(), "main");

  hold.commit();
  // Read after the lock is gone, to see that nothing of the refused request, neither the override
  // nor the clearing, reached the database.
  EXPECT_EQ(stored_override(), "NULL");
  EXPECT_EQ(bases_of("api"), "2");
}

}  // namespace
}  // namespace qm::api
