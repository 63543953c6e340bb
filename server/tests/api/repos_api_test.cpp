// The repository endpoints over real HTTP: the router of the server on a real
// AppState with real databases, served on 127.0.0.1, against real git
// repositories. Watched repositories are put into the map directly, as the
// watch registry would; replies are compared byte for byte.
#include "api/repos/repos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "api/routes.h"
#include "api/sources/sources.h"
#include "git/refs.h"
#include "support/git_fixture.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using state::RepoAvailability;
using testing::GitRepo;
using testing::shell_quote;

// A real AppState served through the server's own router.
struct Served {
  // The flag goes straight to the fixture's options. With false the server runs in container mode,
  // which the worktree test uses to see a checkout outside the code root reported as unreadable.
  explicit Served(bool native = true) : f({.native = native}) {}
  testing::HttpReply get(const std::string& target) { return f.get(target); }
  fs::path code() const { return f.state()->config->code_root; }
  // Writes to the server's own database without going through an endpoint, so a test can set up
  // rows that it has no request for.
  void sql(const std::string& statement) { f.state()->db.conn()->execute(statement); }

  testing::ApiServer f;
};

// The JSON text of a string (the fixture paths need no escapes).
std::string q(const std::string& text) { return "\"" + text + "\""; }

// The body is compared as text, so key order and the absence of spaces count too. Both headers are
// checked whatever the status, which holds error replies to the same content type and the same ban
// on caching as successful ones.
void expect_reply(const testing::HttpReply& reply, int status, const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, body);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
}

// Reads the refs from disk at this moment and hands the state an immutable snapshot. Nothing in
// these tests refreshes it on its own, so call this again after each git command that moves HEAD
// or a branch and before the request that should show it.
void sample_refs(state::RepoState& repo) {
  repo.set_refs(std::make_shared<const git::RefsSnapshot>(
      git::read_refs(git::RepoLocation{repo.path, std::nullopt})));
}

// The repositories are added in a different order from the expected one, so the reply can't pass
// by keeping insertion order. Lower-cased, the names run alpha, alpha2, beta, zz, éa, éb: the
// accented ones come after zz because their first byte, 0xC3, is larger than that of any ASCII
// letter.
TEST(ListRepos, SortsByUnicodeLowerCaseAndShowsEachAvailabilityAndEverySource) {
  Served s;
  s.f.add_repo("b", "beta", "beta")->publish_status(RepoAvailability::ready());
  s.f.add_repo("a1", "Alpha", "Alpha");  // still starting
  s.f.add_repo("a2", "alpha2", "x/alpha2")
      ->publish_status(
          RepoAvailability::unavailable("opening the repository failed; see the server log"));
  // An ASCII-only lower-casing would put "Éb" before "éa".
  s.f.add_repo("e1",
               "\xC3\x89"
               "b",
               "eb")
      ->publish_status(RepoAvailability::ready());
  // The literal is split after the escapes because a hex escape takes in every hex digit that
  // follows: written in one piece, the letter "a" would become part of \xA9.
  s.f.add_repo("e2",
               "\xC3\xA9"
               "a",
               "ea")
      ->publish_status(RepoAvailability::ready());
  // The last argument is the source id. It has to match the row inserted next, which gives no id
  // of its own and is expected to get 2, after the built-in local source with id 1.
  s.f.add_repo("r", "zz", "team/zz", 2)->publish_status(RepoAvailability::ready());
  s.sql(
      "INSERT INTO source (kind, label, ssh_host, root, status, stale, last_connected_at,"
      " last_error, created_at) VALUES ('ssh', 'Build box', 'box', '/srv/code', 'auth_failed', 1,"
      " '2026-01-01T00:00:00Z', 'Permission denied (publickey).', '2026-01-01 00:00:00')");

  // The code root differs from one server to the next, so it is spliced into the otherwise fixed
  // reply.
  const std::string root = s.code().string();
  expect_reply(
      s.get("/api/repos"), 200,
      R"({"repos":[)"
      R"({"slug":"a1","name":"Alpha","rel_path":"Alpha","source_id":1,"availability":{"state":"starting"}},)"
      R"({"slug":"a2","name":"alpha2","rel_path":"x/alpha2","source_id":1,"availability":)"
      R"({"state":"unavailable","reason":"opening the repository failed; see the server log"}},)"
      R"({"slug":"b","name":"beta","rel_path":"beta","source_id":1,"availability":{"state":"ready"}},)"
      R"({"slug":"r","name":"zz","rel_path":"team/zz","source_id":2,"availability":{"state":"ready"}},)"
      R"({"slug":"e2","name":"éa","rel_path":"ea","source_id":1,"availability":{"state":"ready"}},)"
      R"({"slug":"e1","name":"Éb","rel_path":"eb","source_id":1,"availability":{"state":"ready"}}],)"
      R"("code_root":)" +
          q(root) +
          R"(,"sources":[)"
          R"({"id":1,"kind":"local","label":"Local","ssh_host":null,"root":"","status":"online",)"
          R"("stale":false,"last_connected_at":null,"last_error":null},)"
          R"({"id":2,"kind":"ssh","label":"Build box","ssh_host":"box","root":"/srv/code",)"
          R"("status":"auth_failed","stale":true,"last_connected_at":"2026-01-01T00:00:00Z",)"
          R"("last_error":"Permission denied (publickey)."}],)"
          R"("version":"2.0.0","index_limits":{"enabled":true,"max_files":200000,)"
          R"("budget_bytes":536870912,"max_file_bytes":1048576}})");
}

// One repository is taken through three states of HEAD in turn. The default branch stays "main" in
// all of them, while the current branch, the head and the operation follow the checkout.
TEST(RepoInfo, SevenKeysForABranchADetachedHeadAndAConflictedMerge) {
  Served s;
  auto repo = s.f.add_repo("demo", "Demo", "demo");
  GitRepo git(repo->path);
  git.write("a.txt", "base\n");
  git.commit_all("base");
  git.git("checkout -q -b feature");
  // Both branches rewrite the same line of a.txt starting from the same base, which is what makes
  // the later merge stop with a conflict.
  git.write("a.txt", "feature\n");
  const std::string feature = git.commit_all("feature side");
  git.git("checkout -q main");
  git.write("a.txt", "main\n");
  const std::string main = git.commit_all("main side");
  repo->set_default_branch("main");
  repo->publish_status(RepoAvailability::ready());

  sample_refs(*repo);
  expect_reply(s.get("/api/r/demo"), 200,
               R"({"slug":"demo","name":"Demo","rel_path":"demo","default_branch":"main",)"
               R"("current_branch":"main","head":)" +
                   q(main) + R"(,"operation":null})");

  // HEAD now holds the commit id itself and no branch name, so current_branch turns null while
  // head is the tip of feature.
  git.git("checkout -q --detach feature");
  sample_refs(*repo);
  expect_reply(s.get("/api/r/demo"), 200,
               R"({"slug":"demo","name":"Demo","rel_path":"demo","default_branch":"main",)"
               R"("current_branch":null,"head":)" +
                   q(feature) + R"(,"operation":null})");

  // The merge has to start from main. When it stops at the conflict no commit is made, so head is
  // still main's own commit and only the operation is new.
  git.git("checkout -q main");
  // A failing exit code is the wanted result here. If the merge went through, it would make a
  // commit and move head, and the expected reply below would be wrong for a reason unrelated to
  // the endpoint.
  ASSERT_NE(git.try_git("merge -q feature").exit_code, 0) << "the merge did not conflict";
  sample_refs(*repo);
  expect_reply(s.get("/api/r/demo"), 200,
               R"({"slug":"demo","name":"Demo","rel_path":"demo","default_branch":"main",)"
               R"("current_branch":"main","head":)" +
                   q(main) +
                   R"(,"operation":{"kind":"merge","label":"Merge in progress",)"
                   R"("message":"Merge branch 'feature'"}})");
}

TEST(RepoInfo, UnknownUnavailableAndVanishedCheckoutsAreRefused) {
  Served s;
  expect_reply(s.get("/api/r/nope"), 404, R"({"detail":"no such repo 'nope'","kind":"not_found"})");

  // The reason given with the status comes back word for word as the detail, on the repository
  // route and on its worktrees route alike.
  s.f.add_repo("broken", "broken", "broken")
      ->publish_status(RepoAvailability::unavailable("no git repository at /gone"));
  for (const char* target : {"/api/r/broken", "/api/r/broken/worktrees"}) {
    expect_reply(s.get(target), 503,
                 R"({"detail":"no git repository at /gone","kind":"unavailable"})");
  }

  auto repo = s.f.add_repo("demo", "demo", "demo");
  GitRepo git(repo->path);
  git.commit_all("first");
  repo->publish_status(RepoAvailability::ready());
  sample_refs(*repo);
  // Shows that the repository is served before its .git goes, so the refusals that follow can only
  // be due to the removal.
  ASSERT_EQ(s.get("/api/r/demo").status, 200);
  // Only the .git directory is removed. The working directory stays and the test leaves the
  // published status at ready, so the 503 has to come from a look at the disk and not from the
  // stored status.
  fs::remove_all(repo->path / ".git");
  const std::string gone = R"({"detail":"repository checkout is unavailable at )" +
                           repo->path.string() + R"(","kind":"unavailable"})";
  expect_reply(s.get("/api/r/demo"), 503, gone);
  expect_reply(s.get("/api/r/demo/worktrees"), 503, gone);
}

// One repository with a watched linked worktree, a locked one, a deleted one
// and one outside the code root, served natively and in container mode.
TEST(Worktrees, MappedMatchedAndCheckedInGitsOrder) {
  // The two modes are expected to differ in a single field, "readable" for the worktree outside
  // the code root.
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "container");
    Served s(native);
    const fs::path code = s.code();
    // A sibling of the code root: it exists on the same disk but has no path relative to the root.
    const fs::path outside = code.parent_path() / "outside-wt";
    auto repo = s.f.add_repo("main", "main-repo", "main-repo");
    GitRepo git(repo->path);
    // The only commit. Each worktree below is created from it, so all the entries share one head
    // id.
    const std::string head = git.commit_all("first");
    git.git("worktree add -q -b watched-br " + shell_quote((code / "wt-watched").string()));
    git.git("worktree add -q -b locked-br " + shell_quote((code / "wt-locked").string()));
    git.git("worktree lock " + shell_quote((code / "wt-locked").string()));
    git.git("worktree add -q --detach " + shell_quote((code / "wt-gone").string()));
    git.git("worktree add -q -b out " + shell_quote(outside.string()));
    // Deleted behind git's back, after the worktree was registered. Git keeps its record of it and
    // goes on listing it, now as prunable.
    fs::remove_all(code / "wt-gone");
    repo->publish_status(RepoAvailability::ready());
    // The slug differs from the folder name on purpose, so "watched_as" is seen to carry the slug.
    // No status is published for it, and being watched is enough for the match.
    s.f.add_repo("wtw", "wt-watched", "wt-watched");

    // Builds one expected entry: path and head in front, then the remaining keys from "branch" on
    // as given.
    auto entry = [&](const fs::path& path, const std::string& rest) {
      return R"({"path":)" + q(path.string()) + R"(,"head":)" + q(head) + "," + rest + "}";
    };
    // Keyed by path because the test assumes no order among the linked worktrees. The wanted list
    // is put together from this map once git has been asked.
    const std::map<fs::path, std::string> by_path = {
        {repo->path, entry(repo->path, R"("branch":"main","is_main":true,"prunable":false,)"
                                       R"("locked":false,"rel_path":"main-repo",)"
                                       R"("watched_as":"main","readable":true)")},
        {code / "wt-watched",
         entry(code / "wt-watched", R"("branch":"watched-br","is_main":false,"prunable":false,)"
                                    R"("locked":false,"rel_path":"wt-watched",)"
                                    R"("watched_as":"wtw","readable":true)")},
        {code / "wt-locked",
         entry(code / "wt-locked", R"("branch":"locked-br","is_main":false,"prunable":false,)"
                                   R"("locked":true,"rel_path":"wt-locked",)"
                                   R"("watched_as":null,"readable":true)")},
        {code / "wt-gone",
         entry(code / "wt-gone", R"("branch":null,"is_main":false,"prunable":true,)"
                                 R"("locked":false,"rel_path":"wt-gone",)"
                                 R"("watched_as":null,"readable":false)")},
        // Outside the code root: no rel_path; only a native server can reach it.
        {outside, entry(outside, std::string(R"("branch":"out","is_main":false,"prunable":false,)"
                                             R"("locked":false,"rel_path":null,)"
                                             R"("watched_as":null,"readable":)") +
                                     (native ? "true" : "false"))},
    };
    // In the order git lists them, which the reply keeps.
    std::string want = "[";
    std::istringstream porcelain(git.git("worktree list --porcelain"));
    for (std::string line; std::getline(porcelain, line);) {
      // Each porcelain record opens with a "worktree" line. The other lines, such as HEAD and
      // branch, are skipped since the map already has their values.
      if (!line.starts_with("worktree ")) continue;
      // A length above 1 means that something follows the opening bracket, so a comma is due
      // before the next entry.
      if (want.size() > 1) want += ",";
      // "worktree " is nine characters long, so "worktree /code/wt-gone" leaves "/code/wt-gone".
      // The lookup with at() throws for a path that is not in the map, so an unexpected worktree
      // fails the test and is not silently left out.
      want += by_path.at(fs::path(line.substr(9)));
    }
    want += "]";
    // Checks the expectation itself: its order is copied from git, so a wrong order there would
    // otherwise go unnoticed.
    ASSERT_TRUE(want.starts_with("[" + by_path.at(repo->path))) << "the main worktree comes first";
    expect_reply(s.get("/api/r/main/worktrees"), 200, want);
  }
}

// A ".git" that git cannot read as a repository: the lookup lets it through,
// and the listing git refuses is simply empty.
TEST(Worktrees, AListingGitCannotProduceIsEmpty) {
  Served s;
  auto repo = s.f.add_repo("odd", "odd", "odd");
  // An empty directory passes a test for existence, but it has no HEAD, so git does not accept it
  // as a repository.
  fs::create_directories(repo->path / ".git");
  repo->publish_status(RepoAvailability::ready());
  expect_reply(s.get("/api/r/odd/worktrees"), 200, "[]");
}

TEST(Browse, MarksOnlyLocalWatchedFoldersAndTakesNoQuery) {
  Served s;
  const fs::path code = s.code();
  // "Tools" is expected last, so the listing is sorted without regard to case; by plain bytes the
  // capital T would come before "apps" and "lib".
  for (const char* rel : {"apps/web", "lib/x", "Tools"}) {
    GitRepo repo(code / rel);
    repo.commit_all("first");
  }
  // The worktree lies inside the code root, next to its main checkout, so browsing can come across
  // it both through apps/web and as a folder of its own.
  GitRepo(code / "apps/web", false)
      .git("worktree add -q -b wt " + shell_quote((code / "apps/web-wt").string()));
  s.f.add_repo("web", "web", "apps/web");
  s.f.add_repo("web-wt", "web-wt", "apps/web-wt");
  // Another source's repository with the same rel_path as a local folder.
  s.f.add_repo("remote-tools", "Tools", "Tools", 2);

  // The linked worktree appears twice: once as a worktree of apps/web with its branch, and once as
  // a plain folder with both fields null. Both entries count as watched. Tools stays unwatched
  // because the repository with that path belongs to source 2.
  const std::string want =
      R"([{"rel_path":"apps/web","name":"web","watched":true,"worktree_of":null,"branch":null},)"
      R"({"rel_path":"apps/web-wt","name":"web-wt","watched":true,"worktree_of":"apps/web","branch":"wt"},)"
      R"({"rel_path":"apps/web-wt","name":"web-wt","watched":true,"worktree_of":null,"branch":null},)"
      R"({"rel_path":"lib/x","name":"x","watched":false,"worktree_of":null,"branch":null},)"
      R"({"rel_path":"Tools","name":"Tools","watched":false,"worktree_of":null,"branch":null}])";
  expect_reply(s.get("/api/repos/browse"), 200, want);
  // An older client's rel_path query is ignored: the whole code root is browsed.
  expect_reply(s.get("/api/repos/browse?rel_path=apps"), 200, want);
}

TEST(LoadRepoJob, FindsInactiveRowsAndNamesAMissingOne) {
  testing::ApiServer f;
  // The row is inactive and has a branch override, so the lookup can be seen to ignore the active
  // flag and to fill in the optional column.
  f.state()->db.conn()->execute(
      "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at,"
      " default_branch_override) VALUES ('old', 1, 'team/old', 'Old one', 0,"
      " '2026-01-01T00:00:00Z', 'trunk')");
  const store::Repo row = repos::load_repo_job(f.state()->db, "old");
  EXPECT_EQ(row.slug, "old");
  EXPECT_EQ(row.rel_path, "team/old");
  EXPECT_EQ(row.display_name, "Old one");
  EXPECT_FALSE(row.active);
  EXPECT_EQ(row.default_branch_override, "trunk");
  // A try block is used because both the kind and the text of the error are checked. ADD_FAILURE
  // records a failure without throwing, so the handler below does not swallow it.
  try {
    // Only the case of the first letter differs from the stored slug, so this also shows that
    // slugs are matched exactly.
    repos::load_repo_job(f.state()->db, "Old");
    ADD_FAILURE() << "a slug that differs in case was found";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::NotFound);
    EXPECT_EQ(e.text(), "repo disappeared");
  }
}

TEST(LoadSource, GivesTheRowOrNoSuchSource) {
  testing::ApiServer f;
  // The function is called directly and its result is obtained through the fixture's run(), which
  // also lets the ApiError of the second call reach the handler here. Source 1 is there without
  // any insert.
  const store::Source local = f.run(sources::load_source(*f.state(), 1));
  EXPECT_EQ(local.kind, store::SourceKind::local);
  EXPECT_EQ(local.label, "Local");
  try {
    f.run(sources::load_source(*f.state(), 42));
    ADD_FAILURE() << "a missing source was loaded";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::NotFound);
    EXPECT_EQ(e.text(), "no such source");
  }
}

}  // namespace
}  // namespace qm::api
