// Adding, unwatching and renaming repositories over real HTTP, against real
// checkouts, the real watch registry and a subscribed event receiver.
#include "api/repos/repos_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/blocking.h"
#include "api/repo_writes_fixture.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::RepoWritesTest;
using testing::shell_quote;

using Events = std::vector<std::string>;

// The detail is pasted into the JSON unescaped, so it must not contain quotes, backslashes or
// control characters. The texts used here meet that.
void expect_error(const testing::HttpReply& reply, int status, const std::string& detail,
                  const std::string& kind) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, R"({"detail":")" + detail + R"(","kind":")" + kind + R"("})");
}

using AddRepo = RepoWritesTest;

// The gate splits the add in two: what the request itself answers and stores, and what the opening
// does afterwards.
TEST_F(AddRepo, AnswersTheStartingSummaryAnnouncesOnceThenOpens) {
  make_repo("team/api");
  // Shut before the request, so the opening can't finish early. Otherwise the reply, the listing
  // and the event count would depend on timing.
  s_.gate().shut();
  // Spaces around the path and the slash at its end are dropped, giving "team/api"; slug and name
  // both come from the last part, "api".
  const auto reply = call("POST", "/api/repos", R"({"rel_path":" team/api/ "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"slug":"api","name":"api","rel_path":"team/api","source_id":1,)"
                        R"("availability":{"state":"starting"}})");
  EXPECT_EQ(sent_events(), Events{kReposChanged});

  // Joins two columns into one string so that a single query checks both: active is 1 and the name
  // is the folder's.
  EXPECT_EQ(sql_value("SELECT active || ' ' || display_name FROM repo WHERE slug = 'api'"),
            "1 api");
  // The time itself can't be predicted, so only its form is checked: UTC with a closing Z and,
  // optionally, one to nine digits of a fraction.
  const std::string created = sql_value("SELECT created_at FROM repo WHERE slug = 'api'");
  EXPECT_TRUE(
      std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << created;
  EXPECT_NE(call("GET", "/api/repos").body.find(R"("availability":{"state":"starting"})"),
            std::string::npos);

  s_.gate().open();
  ASSERT_TRUE(becomes_ready("api"));
  // The opening announces its own change.
  EXPECT_EQ(sent_events(), Events{kReposChanged});
}

TEST_F(AddRepo, EachRefusalAnswersItsTextAndChangesNothing) {
  // The target is a real repository with a commit, so the link "out" can only be refused for where
  // it leads and not for lacking a repository.
  const fs::path outside = s_.dir() / "outside";
  GitRepo(outside).commit_all("first");
  fs::create_directory_symlink(outside, code() / "out");
  fs::create_directories(code() / "plain");

  struct Case {
    std::string rel_path;
    int status;
    std::string detail;
  };
  const std::string unsafe = "rel_path must be a safe relative path without '.' or '..'";
  // The first three are empty once spaces and closing slashes are gone. A slash in front is not
  // dropped in the same way, so "/a" is unsafe. "missing/x", whose parent does not exist, is
  // answered as an escape, while "nothing", directly under the root, gets as far as the check for
  // a repository.
  const std::vector<Case> cases = {
      {"", 400, "rel_path is required"},
      {"///", 400, "rel_path is required"},
      {" \t ", 400, "rel_path is required"},
      {"/a", 400, unsafe},
      {"a//b", 400, unsafe},
      {"./a", 400, unsafe},
      {"a/../b", 400, unsafe},
      {"a\\b", 400, unsafe},
      {"a\nb", 400, unsafe},
      {"out", 400, "path escapes the code root: out"},
      {"missing/x", 400, "path escapes the code root: missing/x"},
      {"plain", 400, "plain is not a git repo"},
      {"nothing", 400, "nothing is not a git repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel_path);
    expect_error(call("POST", "/api/repos", body_of("rel_path", c.rel_path)), c.status, c.detail,
                 "bad_request");
  }
  // "plain" would also fail as not being a repository. The 404 shows that the source is looked up
  // before that.
  expect_error(call("POST", "/api/repos", R"({"rel_path":"plain","source_id":99})"), 404,
               "no such source", "not_found");
  // A body of the wrong shape gets a plain text 422 and not the JSON error object; a key given
  // twice is refused with the same status.
  const auto number = call("POST", "/api/repos", R"({"rel_path":5})");
  EXPECT_EQ(number.status, 422);
  EXPECT_EQ(number.header("content-type"), "text/plain; charset=utf-8");
  const auto twice = call("POST", "/api/repos", R"({"rel_path":"a","rel_path":"b"})");
  EXPECT_EQ(twice.status, 422);

  // Checked once after all the refusals, so a stray event or row from any one of them fails the
  // test.
  EXPECT_EQ(sent_events(), Events{});
  EXPECT_EQ(sql_value("SELECT count(*) FROM repo"), "0");
}

TEST_F(AddRepo, TakesALinkedWorktreeAndALinkInsideTheRoot) {
  GitRepo main = make_repo("main");
  main.git("worktree add -q -b side " + shell_quote((code() / "wt").string()));
  // In a linked worktree .git is a file that points to the main repository. The assertion makes
  // sure that the add below really meets this form and not a directory.
  ASSERT_TRUE(fs::is_regular_file(code() / "wt/.git"));
  EXPECT_EQ(add("wt"), "wt");
  fs::create_directory_symlink(code() / "main", code() / "alias");
  EXPECT_EQ(add("alias"), "alias");
  // The path is stored as the client gave it, not as the link resolves.
  EXPECT_EQ(sql_value("SELECT rel_path FROM repo WHERE slug = 'alias'"), "alias");
}

TEST_F(AddRepo, SlugsCountUpRequestsAreSlugifiedAndHeldSlugsConflict) {
  // Four folders whose last part is the same, so each add after the first runs into slugs that are
  // already taken.
  for (const char* team : {"a", "b", "c", "d"}) make_repo(std::string(team) + "/api");
  EXPECT_EQ(add("a/api"), "api");
  // The first fallback adds the suffix "-local"; only after that does a counter start, at 2.
  EXPECT_EQ(add("b/api"), "api-local");
  EXPECT_EQ(add("c/api"), "api-local-2");
  EXPECT_EQ(add("d/api"), "api-local-3");

  make_repo("e/x");
  // A requested slug is lower-cased, the space becomes a hyphen and the closing mark is dropped.
  EXPECT_EQ(add("e/x", "My Repo!"), "my-repo");
  make_repo("f/repo");
  // Takes the slug "repo" on purpose. "!!!" has no usable character and falls back to that same
  // word, so the next request conflicts. A slug that was asked for is refused when taken, where
  // one derived from the folder is counted up.
  EXPECT_EQ(add("f/repo"), "repo");
  make_repo("g/y");
  expect_error(call("POST", "/api/repos", R"({"rel_path":"g/y","slug":"!!!"})"), 409,
               "slug 'repo' is already in use", "conflict");

  // An unwatched row keeps its slug from every other folder.
  ASSERT_EQ(call("DELETE", "/api/repos/api").status, 200);
  expect_error(call("POST", "/api/repos", R"({"rel_path":"g/y","slug":"api"})"), 409,
               "slug 'api' is already in use", "conflict");

  // The literal route /api/repos/browse would hide a repository slugged so.
  make_repo("h/browse");
  // No row holds "browse", yet the derived slug steps aside as if one did, and the explicit
  // request for it conflicts.
  EXPECT_EQ(add("h/browse"), "browse-local");
  expect_error(call("POST", "/api/repos", R"({"rel_path":"g/y","slug":"Browse"})"), 409,
               "slug 'browse' is already in use", "conflict");
  // g/y was refused three times over; no attempt may leave a row behind.
  EXPECT_EQ(sql_value("SELECT count(*) FROM repo WHERE rel_path = 'g/y'"), "0");
}

// Adds racing for one name: each takes a slug of its own instead of one of
// them failing the UNIQUE constraint.
TEST_F(AddRepo, ConcurrentAddsOfOneNameEachGetTheirOwnSlug) {
  constexpr int kAdds = 6;
  for (int i = 0; i < kAdds; ++i) make_repo("t" + std::to_string(i) + "/api");
  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < kAdds; ++i) {
    // The index is captured by value because the loop moves on while the thread runs.
    replies.push_back(std::async(std::launch::async, [this, i] {
      return call("POST", "/api/repos", body_of("rel_path", "t" + std::to_string(i) + "/api"));
    }));
  }
  std::set<std::string> slugs;
  for (auto& r : replies) {
    const auto reply = r.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    slugs.insert(nlohmann::json::parse(reply.body).at("slug").get<std::string>());
  }
  // Which request gets which slug depends on timing, so only the set is compared. Six different
  // values from six replies also show that no slug was handed out twice.
  EXPECT_EQ(slugs, (std::set<std::string>{"api", "api-local", "api-local-2", "api-local-3",
                                          "api-local-4", "api-local-5"}));
}

TEST_F(AddRepo, UnwatchKeepsTheRowAndItsCommentsAndAReAddTakesItUpAgain) {
  make_repo("team/api");
  ASSERT_EQ(add("team/api"), "api");
  ASSERT_TRUE(becomes_ready("api"));
  const std::string id = sql_value("SELECT id FROM repo WHERE slug = 'api'");
  const std::string created = sql_value("SELECT created_at FROM repo WHERE slug = 'api'");
  // The table has one row, so no condition is needed. The two values part ways later: adding the
  // folder again resets the name and keeps the override.
  sql("UPDATE repo SET default_branch_override = 'develop', display_name = 'Renamed'");
  // The comment hangs on the row's id, so it stays with the repository only if the row is kept and
  // taken up again under the same id.
  sql("INSERT INTO comment (id, repo_id, view_kind, view_key, file_path, side, body, created_at,"
      " updated_at) VALUES ('c1', " +
      id + ", 'branch', 'main', 'README.md', 'new', 'keep me', 'x', 'x')");
  sent_events();

  const auto gone = call("DELETE", "/api/repos/api");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"ok":true})");
  EXPECT_EQ(sent_events(), Events{kReposChanged});
  // The repository map and the watcher registry are separate, so both are checked for the removal.
  EXPECT_EQ(repo_of("api"), nullptr);
  EXPECT_EQ(state()->watchers.get("api").has_value(), false);
  expect_error(call("GET", "/api/r/api"), 404, "no such repo 'api'", "not_found");
  // The row still exists but is inactive, and a second unwatch treats that like an unknown slug.
  // Neither refusal sends an event.
  expect_error(call("DELETE", "/api/repos/api"), 404, "no such repo 'api'", "not_found");
  EXPECT_EQ(sql_value("SELECT active FROM repo WHERE id = " + id), "0");
  EXPECT_EQ(sql_value("SELECT count(*) FROM comment WHERE repo_id = " + id), "1");
  EXPECT_EQ(sent_events(), Events{});

  // With the opening held back, the reply shows "starting" and the add's own event is the only
  // one.
  s_.gate().shut();
  const auto back = call("POST", "/api/repos", R"({"rel_path":"team/api"})");
  EXPECT_EQ(back.body, R"({"slug":"api","name":"api","rel_path":"team/api","source_id":1,)"
                       R"("availability":{"state":"starting"}})");
  EXPECT_EQ(sent_events(), Events{kReposChanged});
  // One string covers the whole row: id, slug and creation time are the old ones, active is 1
  // again, the name is back to the folder's and the override is still "develop".
  EXPECT_EQ(sql_value("SELECT id || ' ' || slug || ' ' || created_at || ' ' || active || ' ' ||"
                      " display_name || ' ' || default_branch_override FROM repo"),
            id + " api " + created + " 1 api develop");
  EXPECT_EQ(sql_value("SELECT count(*) FROM comment WHERE repo_id = " + id), "1");
  // The kept override has to reach the new state in memory as well, not just survive in the row.
  EXPECT_EQ(repo_of("api")->default_branch_override(), "develop");
}

// A watched folder added again under a new slug is watched under that slug
// only: one supervisor per checkout.
TEST_F(AddRepo, ANewSlugForAWatchedFolderStopsTheOldWatch) {
  make_repo("team/api");
  ASSERT_EQ(add("team/api"), "api");
  ASSERT_EQ(add("team/api", "api2"), "api2");
  EXPECT_EQ(repo_of("api"), nullptr);
  EXPECT_FALSE(state()->watchers.get("api").has_value());
  ASSERT_NE(repo_of("api2"), nullptr);
  EXPECT_TRUE(state()->watchers.get("api2").has_value());
  const std::string list = call("GET", "/api/repos").body;
  // The closing quote is part of the search text, so "api2" does not match.
  EXPECT_EQ(list.find(R"("slug":"api")"), std::string::npos) << list;
  // One slug in the whole table: the existing row was given the new slug, and no second row was
  // added for the folder.
  EXPECT_EQ(sql_value("SELECT group_concat(slug) FROM repo"), "api2");

  // The same slug again replaces the entry with a fresh state.
  const auto before = repo_of("api2");
  // No slug is requested here. The answer is the one the row already has, not "api" derived anew
  // from the folder.
  ASSERT_EQ(add("team/api"), "api2");
  EXPECT_NE(repo_of("api2"), before);
}

using RenameRepo = RepoWritesTest;

TEST_F(RenameRepo, StoresTheTrimmedNameAndRestartsTheWatch) {
  make_repo("team/api");
  ASSERT_EQ(add("team/api"), "api");
  ASSERT_TRUE(becomes_ready("api"));
  const auto first_state = repo_of("api");
  sent_events();

  // Keeps the restarted watch from opening, so the listing below can show the new name together
  // with the "starting" state.
  s_.gate().shut();
  const auto reply = call("PATCH", "/api/repos/api", R"({"name":"  New "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"name":"New","ok":true})");
  EXPECT_EQ(sent_events(), Events{kReposChanged});
  EXPECT_EQ(sql_value("SELECT display_name FROM repo WHERE slug = 'api'"), "New");
  // A different object: the rename replaces the state and does not edit the old one in place.
  EXPECT_NE(repo_of("api"), first_state);
  // The ordered variant keeps the keys as the server sent them; plain json would sort them and
  // hide their order.
  EXPECT_EQ(nlohmann::ordered_json::parse(call("GET", "/api/repos").body).at("repos").dump(),
            R"([{"slug":"api","name":"New","rel_path":"team/api","source_id":1,)"
            R"("availability":{"state":"starting"}}])");
  s_.gate().open();
  ASSERT_TRUE(becomes_ready("api"));
  EXPECT_EQ(repo_of("api")->name, "New");
}

// A rename and an unwatch of one repository at the same moment, many rounds.
// The main database's write lock is the gate: held while both requests come
// in, so their database steps meet. Whichever goes first, the outcome is an
// unwatched repository that nothing watches: a rename never brings it back,
// and the row, the repository map and the watcher registry agree.
TEST_F(RenameRepo, RacingAnUnwatchNeverRestartsTheRepository) {
  make_repo("team/api");
  ASSERT_EQ(add("team/api"), "api");
  // Which request gets in first is up to the scheduler, so a single round might show only one of
  // the two outcomes.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(becomes_ready("api"));
    // Waits for leftover work to end, so that a count above zero further down comes from this
    // round's two requests.
    ASSERT_TRUE(testing::eventually([] { return api::BLOCKING_INFLIGHT.load() == 0; }));
    const std::string name = "name-" + std::to_string(round);
    std::future<testing::HttpReply> renamed, unwatched;
    {
      auto writer = state()->db.conn();
      // Takes the write lock at once; a plain BEGIN would wait for the first write statement to do
      // so.
      writer->exec("BEGIN IMMEDIATE");
      renamed = std::async(std::launch::async, [&, name] {
        return call("PATCH", "/api/repos/api", body_of("name", name));
      });
      unwatched = std::async(std::launch::async, [&] { return call("DELETE", "/api/repos/api"); });
      // At least one of them waits for the write lock before it is let go.
      ASSERT_TRUE(testing::eventually([] { return api::BLOCKING_INFLIGHT.load() > 0; }));
      writer->exec("COMMIT");
    }
    const auto rename_reply = renamed.get();
    const auto unwatch_reply = unwatched.get();
    EXPECT_EQ(unwatch_reply.status, 200) << unwatch_reply.body;
    // Success means that the rename went first and its name stayed in the row through the unwatch.
    // Otherwise the unwatch went first, and the rename must find no such repository and leave the
    // name alone.
    if (rename_reply.status == 200) {
      EXPECT_EQ(sql_value("SELECT display_name FROM repo WHERE slug = 'api'"), name);
    } else {
      // Every add names the row after its folder again.
      expect_error(rename_reply, 404, "no such repo 'api'", "not_found");
      EXPECT_EQ(sql_value("SELECT display_name FROM repo WHERE slug = 'api'"), "api");
    }
    EXPECT_EQ(sql_value("SELECT active FROM repo WHERE slug = 'api'"), "0");
    EXPECT_EQ(repo_of("api"), nullptr);
    EXPECT_FALSE(state()->watchers.get("api").has_value());
    EXPECT_EQ(call("GET", "/api/repos").body.find(R"("slug":"api")"), std::string::npos);
    // EXPECT failures do not end the test, so this stops after the first bad round, whose number
    // the trace gives.
    if (HasFailure()) return;
    // Watches the folder again for the next round, which also sets the name back to "api".
    ASSERT_EQ(add("team/api"), "api");
  }
}

TEST_F(RenameRepo, RefusesABlankNameAndAnUnknownSlugFirst) {
  make_repo("team/api");
  ASSERT_EQ(add("team/api"), "api");
  // Opened, so its own announcement is read here and not among the refusals'.
  ASSERT_TRUE(becomes_ready("api"));
  sent_events();
  expect_error(call("PATCH", "/api/repos/api", R"({"name":" \t\u00a0 "})"), 400,
               "name cannot be empty", "bad_request");
  // Both the slug and the name are bad here. The 404 shows that the slug is checked first.
  expect_error(call("PATCH", "/api/repos/nope", R"({"name":""})"), 404, "no such repo 'nope'",
               "not_found");
  // An object without the "name" key does not fit the expected body, which is a different refusal
  // from a blank name.
  EXPECT_EQ(call("PATCH", "/api/repos/api", R"({"title":"x"})").status, 422);
  EXPECT_EQ(sql_value("SELECT display_name FROM repo WHERE slug = 'api'"), "api");
  EXPECT_EQ(sent_events(), Events{});
}

}  // namespace
}  // namespace qm::api
