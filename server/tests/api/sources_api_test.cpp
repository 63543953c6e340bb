// The source endpoints over real HTTP against a real sshd on loopback (the
// harness's host aliases), with real databases, the real watch registry and
// real copies in the remote cache: creating, browsing, adding a repository of
// a source, reconnecting, the status list and deleting.
#include "api/sources/sources_routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "api/sources/sources.h"
#include "fswatch/pending_changes.h"
#include "store/index_db.h"
#include "support/sshd_harness.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::GitRepo;

constexpr const char* kRfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)";

class SourcesTest : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    QM_REQUIRE_SSHD();
    harness_ = std::make_unique<testing::SshdHarness>();
  }

  std::string root() const { return harness_->remote_root().string(); }
  fs::path cache() const { return state()->config->remote_cache_root; }

  testing::HttpReply create(const std::string& host, const std::string& root,
                            const std::string& label = "devbox") {
    return call("POST", "/api/sources",
                json{{"label", label}, {"ssh_host", host}, {"root", root}}.dump());
  }
  // A new source over HTTP; its id.
  std::int64_t add_source(const std::string& host, const std::optional<std::string>& at = {}) {
    const auto reply = create(host, at.value_or(root()));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? json::parse(reply.body).at("id").get<std::int64_t>() : 0;
  }
  json source_json(std::int64_t id) {
    std::string out;
    sources::write_source(out, sources::load_source_job(state()->db, id));
    return json::parse(out);
  }
  testing::HttpReply add_remote(const std::string& rel, std::int64_t source_id) {
    return call("POST", "/api/repos", json{{"rel_path", rel}, {"source_id", source_id}}.dump());
  }
  // An active repository row the map knows nothing of, as start-up would find it.
  void insert_repo_row(std::int64_t source_id, const std::string& rel, const std::string& slug,
                       const std::string& created_at, bool active = true) {
    state()->db.conn()->execute(
        "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at)\n"
        "VALUES (?1, ?2, ?3, ?1, ?4, ?5)",
        slug, source_id, rel, active, created_at);
  }
  int repos_changed_count() {
    int n = 0;
    for (const auto& e : sent_events()) n += e == kReposChanged;
    return n;
  }

  std::unique_ptr<testing::SshdHarness> harness_;
};

void expect_error(const testing::HttpReply& reply, int status, const std::string& detail) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(json::parse(reply.body).at("detail"), detail) << reply.body;
}

TEST_F(SourcesTest, CreationProbesOnceAndAnswersTheStoredRow) {
  const auto ok = create("qm-ok", " " + root() + "/ ", " devbox ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json got = json::parse(ok.body);
  EXPECT_EQ(got.at("id"), 2);
  EXPECT_EQ(got.at("kind"), "ssh");
  EXPECT_EQ(got.at("label"), "devbox");
  EXPECT_EQ(got.at("ssh_host"), "qm-ok");
  EXPECT_EQ(got.at("root"), root());
  EXPECT_EQ(got.at("status"), "online");
  EXPECT_EQ(got.at("stale"), false);
  EXPECT_TRUE(
      std::regex_match(got.at("last_connected_at").get<std::string>(), std::regex(kRfc3339)));
  EXPECT_TRUE(got.at("last_error").is_null());
  EXPECT_EQ(got, source_json(2));
  EXPECT_EQ(repos_changed_count(), 1);

  struct Case {
    const char* host;
    const char* status;
  };
  for (const Case& c : {Case{"qm-down", "offline"}, Case{"qm-noauth", "auth_failed"},
                        Case{"qm-badkey", "host_key_failed"}}) {
    SCOPED_TRACE(c.host);
    const auto reply = create(c.host, root());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json failed = json::parse(reply.body);
    EXPECT_EQ(failed.at("status"), c.status);
    EXPECT_EQ(failed.at("stale"), true);
    EXPECT_TRUE(failed.at("last_connected_at").is_null());
    ASSERT_TRUE(failed.at("last_error").is_string());
    EXPECT_FALSE(failed.at("last_error").get<std::string>().empty());
  }

  // A reachable host without the root is offline too; "/" is a root like any other.
  const json missing = json::parse(create("qm-ok", root() + "/nowhere").body);
  EXPECT_EQ(missing.at("status"), "offline");
  EXPECT_EQ(missing.at("last_error"), "SSH probe failed with exit status: 1");
  const json slash = json::parse(create("qm-ok", "/").body);
  EXPECT_EQ(slash.at("root"), "/");
  EXPECT_EQ(slash.at("status"), "online");
}

TEST_F(SourcesTest, RefusedBodiesAnswerTheFirstFailingCheckAndStoreNothing) {
  const std::string alias =
      "ssh_host must be a native SSH host alias using only letters, digits, '.', '_' or '-'";
  const std::string length = "ssh_host must be between 1 and 255 characters";
  std::string e_acute_200;
  for (int i = 0; i < 200; ++i) e_acute_200 += "\xc3\xa9";
  struct Case {
    std::string label, host, root, detail;
  };
  const std::vector<Case> cases = {
      {" \t ", "-bad host", "rel", "label is required"},
      {"x", "", "/r", length},
      {"x", std::string(256, 'h'), "/r", length},
      {"x", e_acute_200, "/r", length},
      {"x", "-oProxyCommand=x", "/r", alias},
      {"x", "a b", "/r", alias},
      {"x", "me@h", "/r", alias},
      {"x", "h\xc3\xa9", "/r", alias},
      {"x", "qm-ok", "//", "root must be an absolute remote path"},
      {"x", "qm-ok", "rel", "root must be an absolute remote path"},
      {"x", "qm-ok", "", "root must be an absolute remote path"},
      {"x", "qm-ok", "/a\nb", "root contains an invalid control character"},
      {"x", "qm-ok", "/a\rb", "root contains an invalid control character"},
      {"x", "qm-ok", std::string("/a\0b", 4), "root contains an invalid control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail + " for " + json(c.host).dump() + " " + json(c.root).dump());
    expect_error(create(c.host, c.root, c.label), 400, c.detail);
  }
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM source"), "1");
  EXPECT_TRUE(sent_events().empty());
}

TEST_F(SourcesTest, CreationClearsAFolderLeftUnderTheReusedId) {
  // A copy left behind by an earlier source 2 whose folder could not be removed.
  GitRepo left(cache() / "source-2/a");
  left.write("old.txt", "old\n");
  left.commit_all("old");
  ASSERT_EQ(add_source("qm-down"), 2);
  EXPECT_FALSE(fs::exists(cache() / "source-2"));
  // So the old copy is never served as the new source's repository.
  expect_error(add_remote("a", 2), 503,
               "SSH source unavailable and no local cache exists: " +
                   source_json(2).at("last_error").get<std::string>());
}

TEST_F(SourcesTest, BrowseListsRepositoriesOneToFourLevelsDownByteForByte) {
  const fs::path tree = harness_->scratch() / "browse root";
  for (const char* dir :
       {"a/.git", "a/b/.git", "x/y/z/w/.git", ".git", "p/q/r/s/t/.git", "B/.git", " padded/.git"}) {
    fs::create_directories(tree / dir);
  }
  // A folder name holding a line feed cannot forge the entry "forged".
  fs::create_directories(tree / "q\n." / "forged/.git");
  fs::create_directories(tree / "worktree");
  std::ofstream(tree / "worktree/.git") << "gitdir: /elsewhere\n";

  const std::int64_t id = add_source("qm-ok", tree.string());
  state()->db.conn()->exec("UPDATE source SET stale = 1, last_connected_at = NULL");
  insert_repo_row(id, "a/b", "b", "2020-01-01T00:00:00Z");
  insert_repo_row(id, "a", "a", "2020-01-01T00:00:00Z", false);
  sent_events();

  const auto reply = call("GET", "/api/sources/" + std::to_string(id) + "/browse");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"([{"rel_path":"B","name":"B","watched":false},)"
                        R"({"rel_path":"a","name":"a","watched":false},)"
                        R"({"rel_path":"a/b","name":"b","watched":true},)"
                        R"({"rel_path":"x/y/z/w","name":"w","watched":false}])");
  const json stored = source_json(id);
  EXPECT_EQ(stored.at("status"), "online");
  EXPECT_EQ(stored.at("stale"), true);  // kept: browsing copies nothing
  EXPECT_TRUE(stored.at("last_connected_at").is_string());
  EXPECT_EQ(repos_changed_count(), 1);

  fs::remove_all(tree);
  fs::create_directories(tree);
  EXPECT_EQ(call("GET", "/api/sources/" + std::to_string(id) + "/browse").body, "[]");
}

TEST_F(SourcesTest, BrowseRefusesTheLocalSourceAndStoresAnUnreachableHost) {
  expect_error(call("GET", "/api/sources/1/browse"), 400,
               "use /api/repos/browse for the local source");
  EXPECT_EQ(call("GET", "/api/sources/abc/browse").status, 400);
  expect_error(call("GET", "/api/sources/42/browse"), 404, "no such source");

  const std::int64_t id = add_source("qm-ok");
  state()->db.conn()->execute("UPDATE source SET ssh_host = 'qm-noauth' WHERE id = ?1", id);
  const auto reply = call("GET", "/api/sources/" + std::to_string(id) + "/browse");
  const json stored = source_json(id);
  ASSERT_TRUE(stored.at("last_error").is_string());
  expect_error(reply, 503, "source unavailable: " + stored.at("last_error").get<std::string>());
  EXPECT_EQ(stored.at("status"), "auth_failed");
  EXPECT_EQ(stored.at("stale"), true);
  EXPECT_TRUE(stored.at("last_connected_at").is_string());  // from the creation, kept
}

TEST_F(SourcesTest, TheGetsThatRunSshAreRefusedCrossSite) {
  const std::int64_t id = add_source("qm-ok");
  const json before = source_json(id);
  sent_events();
  for (const std::string& target : std::vector<std::string>{
           "/api/sources/status", "/api/sources/" + std::to_string(id) + "/browse"}) {
    SCOPED_TRACE(target);
    const auto reply = testing::exchange(
        s_.port(), testing::request_text("GET", target, {"sec-fetch-site: cross-site"}));
    EXPECT_EQ(reply.status, 403);
  }
  EXPECT_EQ(source_json(id), before);
  EXPECT_TRUE(sent_events().empty());
}

TEST_F(SourcesTest, AddingCopiesTheRepositoryAndRecordsTheHostOnTheSource) {
  const std::int64_t id = add_source("qm-ok");
  state()->db.conn()->exec("UPDATE source SET stale = 1");
  const auto added = add_remote("a", id);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"slug":"a","name":"a","rel_path":"a","source_id":2,)"
                        R"("availability":{"state":"starting"}})");
  const fs::path copy = cache() / "source-2/a";
  EXPECT_TRUE(fs::is_directory(copy / ".git"));
  EXPECT_TRUE(fs::exists(copy / "a.txt"));
  EXPECT_EQ(repo_of("a")->path, copy);
  ASSERT_TRUE(becomes_ready("a"));
  json stored = source_json(id);
  EXPECT_EQ(stored.at("status"), "online");
  EXPECT_EQ(stored.at("stale"), true);  // as it was
  EXPECT_TRUE(stored.at("last_error").is_null());

  // The host goes away: without a copy nothing is stored, over a copy the failure is.
  state()->db.conn()->execute("UPDATE source SET ssh_host = 'qm-down', stale = 0 WHERE id = ?1",
                              id);
  const json before = source_json(id);
  const auto no_copy = add_remote("team/api", id);
  EXPECT_EQ(no_copy.status, 503);
  EXPECT_TRUE(json::parse(no_copy.body)
                  .at("detail")
                  .get<std::string>()
                  .starts_with("SSH source unavailable and no local cache exists: "))
      << no_copy.body;
  EXPECT_EQ(source_json(id), before);
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM repo WHERE rel_path = 'team/api'"), "0");

  const auto over_copy = add_remote("a", id);
  ASSERT_EQ(over_copy.status, 200) << over_copy.body;
  stored = source_json(id);
  EXPECT_EQ(stored.at("status"), "offline");
  EXPECT_EQ(stored.at("stale"), true);
  EXPECT_TRUE(stored.at("last_error").is_string());
  EXPECT_EQ(stored.at("last_connected_at"), before.at("last_connected_at"));
  EXPECT_TRUE(fs::exists(copy / "a.txt"));
}

// The copy of a repository whose submodule and nested repository define
// filter drivers, read through every route that runs git in its checkout,
// and asked for the submodule and the nested repository as worktrees, which
// they are not: none runs a program of the host. A copy in which git would read a local
// repository outside the cache is never made, so nothing shows its files.
TEST_F(SourcesTest, NoRouteRunsAProgramOfTheHostOrShowsARepositoryOutsideTheCache) {
  const std::int64_t id = add_source("qm-ok");
  const auto added = add_remote("nested", id);
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(becomes_ready("nested"));
  const std::string head = GitRepo(harness_->remote_root() / "nested", false).git("rev-parse HEAD");
  const std::string routes[] = {
      "diff?kind=working",
      "working/stat",
      "branches",
      "file/last-commit?path=n.txt",
      "rows?kind=commit&head=" + head + "&path=.gitmodules",
  };
  for (const std::string& route : routes) {
    const auto reply = call("GET", "/api/r/nested/" + route);
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    EXPECT_FALSE(fs::exists(harness_->hostile_marker())) << "after " << route;
  }
  // The submodule and the nested repository are not working trees of this
  // repository: a worktree key never leads git into them.
  const std::pair<std::string, std::string> other_repositories[] = {
      {"diff?kind=working&key=nested/sub", "nested/sub"},
      {"working/stat?worktree=nested/sub", "nested/sub"},
      {"file/last-commit?path=s.txt&worktree=nested/sub", "nested/sub"},
      {"diff?kind=working&key=nested/a/b", "nested/a/b"},
      {"working/stat?worktree=nested/a/b", "nested/a/b"},
      {"rows?kind=working&key=nested/a/b&path=c.txt", "nested/a/b"},
      {"rows/full?kind=working&key=nested/a/b&path=c.txt", "nested/a/b"},
      {"file/last-commit?path=b.txt&worktree=nested/a/b", "nested/a/b"},
  };
  for (const auto& [route, key] : other_repositories) {
    const auto reply = call("GET", "/api/r/nested/" + route);
    EXPECT_EQ(reply.status, 404) << route << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("detail"), "no worktree '" + key + "' in this repo")
        << route;
    EXPECT_FALSE(fs::exists(harness_->hostile_marker())) << "after " << route;
  }

  const auto refused = add_remote("common-link", id);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_FALSE(fs::exists(cache() / "source-2/common-link"));
  for (const std::string route :
       {"diff?kind=working&key=common-link/c", "working/stat?worktree=common-link/c",
        "file/last-commit?path=secret.txt&worktree=common-link/c"}) {
    const auto reply = call("GET", "/api/r/common-link/" + route);
    EXPECT_EQ(reply.body.find("secret.txt"), std::string::npos) << route << ": " << reply.body;
  }
}

// The copy of outer holds the link outer/inner to a folder on the host's
// path, which this machine has too. A copy found through it is no copy, and
// the folder is outer's in any case: the add is refused before any sync.
TEST_F(SourcesTest, AnAddNeverTakesAFolderReachedThroughALinkForItsCopy) {
  const std::int64_t id = add_source("qm-ok");
  ASSERT_EQ(add_remote("outer", id).status, 200);
  ASSERT_TRUE(fs::is_symlink(cache() / "source-2/outer/inner"));
  ASSERT_TRUE(fs::is_directory(cache() / "source-2/outer/inner/sub/.git"));
  const json before = source_json(id);

  const auto reply = add_remote("outer/inner/sub", id);
  expect_error(reply, 400, "outer/inner/sub lies inside the copy of repository 'outer'");
  EXPECT_FALSE(repo_of("sub"));
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM repo WHERE rel_path = 'outer/inner/sub'"), "0");
  EXPECT_EQ(source_json(id), before);
}

// A folder below a copied repository is part of that copy: its own sync can
// never succeed, and an add that went on over the copy's files would leave the
// whole source failing every refresh.
TEST_F(SourcesTest, AFolderInsideAnotherRepositorysCopyIsRefused) {
  const std::int64_t id = add_source("qm-ok");
  ASSERT_EQ(add_remote("nested", id).status, 200);
  ASSERT_TRUE(becomes_ready("nested"));
  ASSERT_TRUE(fs::exists(cache() / "source-2/nested/sub/.git"));
  const json before = source_json(id);

  for (const std::string rel : {"nested/sub", "nested/a/b/"}) {
    SCOPED_TRACE(rel);
    expect_error(add_remote(rel, id), 400,
                 rel.substr(0, rel.find_last_not_of('/') + 1) +
                     " lies inside the copy of repository 'nested'");
  }
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM repo WHERE rel_path LIKE 'nested/%'"), "0");
  EXPECT_EQ(source_json(id), before);

  // The copy of an unwatched repository stays in the cache, and still holds its folders.
  ASSERT_EQ(call("DELETE", "/api/repos/nested").status, 200);
  expect_error(add_remote("nested/sub", id), 400,
               "nested/sub lies inside the copy of repository 'nested'");
  // A name that only begins like the repository's is another folder (none on the host).
  EXPECT_EQ(add_remote("nestedx", id).status, 503);
}

TEST_F(SourcesTest, ReconnectTriesEveryRepositoryStoresTheFirstFailureAndRefreshesTheCopy) {
  const std::int64_t id = add_source("qm-ok");
  ASSERT_EQ(add_remote("team/api", id).status, 200);
  ASSERT_TRUE(becomes_ready("api"));
  const std::shared_ptr<state::RepoState> api = repo_of("api");
  const auto old_watcher = api->fs_watcher();
  ASSERT_TRUE(old_watcher);
  // The 2nd fails on the host (outside the root), the 3rd after its copy
  // (objects borrowed from outside it).
  insert_repo_row(id, "escape", "escape", "2999-01-01T00:00:00Z");
  insert_repo_row(id, "borrowing", "borrowing", "2999-01-02T00:00:00Z");

  GitRepo remote(harness_->remote_root() / "team/api", false);
  remote.write("NEW.md", "new\n");
  remote.commit_all("third");
  harness_->clear_rsync_runs();
  fswatch::take_pending(*api->pending);
  api->index_kick->try_take();
  sent_events();

  const auto reply = call("POST", "/api/sources/" + std::to_string(id) + "/reconnect");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json got = json::parse(reply.body);
  EXPECT_EQ(got, source_json(id));
  // The host answers: one repository's failure leaves the source online, its
  // copies possibly behind, and names the repository.
  EXPECT_EQ(got.at("status"), "online");
  EXPECT_EQ(got.at("stale"), true);
  EXPECT_EQ(got.at("last_error"), "escape: repository escapes configured source root");
  // Each copy follows the host's listing of the repository.
  const auto runs = harness_->rsync_runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_NE(runs[0].find("--list-only"), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("team/api/"), std::string::npos) << runs[1];
  EXPECT_NE(runs[1].find("--delete"), std::string::npos) << runs[1];
  EXPECT_NE(runs[2].find("--list-only"), std::string::npos) << runs[2];
  EXPECT_NE(runs[3].find("borrowing/"), std::string::npos) << runs[3];
  EXPECT_NE(runs[3].find("--delete"), std::string::npos) << runs[3];
  EXPECT_EQ(repos_changed_count(), 2);  // the probe's store and the outcome's

  // The first copy is the new one, and its watch knows it.
  const fs::path copy = cache() / "source-2/team/api";
  EXPECT_TRUE(fs::exists(copy / "NEW.md"));
  EXPECT_TRUE(fswatch::full_rescan_requested(*api->pending));
  // (The supervisor's retry wake-up is taken by the supervisor itself, which
  // waits on it while ready.)
  EXPECT_TRUE(api->index_kick->try_take());
  EXPECT_EQ(repo_of("api"), api);
  EXPECT_FALSE(repo_of("escape"));
  EXPECT_FALSE(repo_of("borrowing"));
  // The watcher watches the new tree: the old one watched the tree the swap
  // set aside, and would report nothing.
  ASSERT_TRUE(api->fs_watcher());
  EXPECT_NE(api->fs_watcher(), old_watcher);
  fswatch::take_pending(*api->pending);
  GitRepo(copy, false).write("fresh.txt", "fresh\n");
  EXPECT_TRUE(testing::eventually(
      [&] { return fswatch::take_pending(*api->pending).paths.contains("fresh.txt"); }));
}

TEST_F(SourcesTest, ReconnectAnswersTheLocalSourceAsStoredAndRefusesUnknownIds) {
  const json local = json::parse(call("GET", "/api/repos").body).at("sources").at(0);
  const auto reply = call("POST", "/api/sources/1/reconnect");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), local);
  EXPECT_TRUE(sent_events().empty());
  expect_error(call("POST", "/api/sources/99/reconnect"), 404, "no such source");

  // A host that refuses the login syncs nothing.
  const std::int64_t id = add_source("qm-ok");
  ASSERT_EQ(add_remote("a", id).status, 200);
  state()->db.conn()->execute("UPDATE source SET ssh_host = 'qm-noauth' WHERE id = ?1", id);
  const json before = source_json(id);
  harness_->clear_rsync_runs();
  const json got = json::parse(call("POST", "/api/sources/2/reconnect").body);
  EXPECT_EQ(got.at("status"), "auth_failed");
  EXPECT_EQ(got.at("stale"), true);
  EXPECT_EQ(got.at("last_connected_at"), before.at("last_connected_at"));
  EXPECT_TRUE(harness_->rsync_runs().empty());
}

// A repository copied by a refresh while nothing watches it is watched
// afterwards, unless it was unwatched while its copy was being made.
TEST_F(SourcesTest, AFirstCopyIsWatchedOnlyWhenItsRowIsStillActive) {
  for (const bool unwatch_meanwhile : {false, true}) {
    SCOPED_TRACE(unwatch_meanwhile ? "unwatched during the sync" : "still watched");
    const std::int64_t id = add_source("qm-ok");
    const std::string slug = "held" + std::to_string(id);
    // "team/api" is synced first and held in its transfer; "a" comes next.
    insert_repo_row(id, "team/api", "first" + std::to_string(id), "2999-01-01T00:00:00Z");
    insert_repo_row(id, "a", slug, "2999-01-02T00:00:00Z");
    const fs::path stalled = harness_->scratch() / ("stalled-" + std::to_string(id));
    harness_->stall_rsync(stalled);

    std::future<testing::HttpReply> reconnect = std::async(std::launch::async, [&] {
      return call("POST", "/api/sources/" + std::to_string(id) + "/reconnect");
    });
    pid_t sleeper = 0;
    ASSERT_TRUE(testing::eventually([&] {
      std::ifstream in(stalled);
      return static_cast<bool>(in >> sleeper) && sleeper > 0;
    }));
    // The list of repositories was read before the first transfer began.
    if (unwatch_meanwhile) {
      state()->db.conn()->execute("UPDATE repo SET active = 0 WHERE slug = ?1", slug);
    }
    harness_->release_rsync_stall();
    ::kill(sleeper, SIGKILL);
    const auto reply = reconnect.get();
    ASSERT_EQ(reply.status, 200) << reply.body;

    EXPECT_TRUE(fs::exists(cache() / ("source-" + std::to_string(id)) / "a/a.txt"));
    EXPECT_EQ(static_cast<bool>(repo_of(slug)), !unwatch_meanwhile);
    EXPECT_FALSE(repo_of("first" + std::to_string(id)));  // its sync failed
  }
}

TEST_F(SourcesTest, StatusProbesEverySshSourceInIdOrder) {
  add_source("qm-ok");
  add_source("qm-noauth");
  state()->db.conn()->exec("UPDATE source SET stale = 1 WHERE id = 2");
  sent_events();
  const auto reply = call("GET", "/api/sources/status");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json got = json::parse(reply.body);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], json::parse(call("GET", "/api/repos").body).at("sources").at(0));
  EXPECT_EQ(got[1].at("id"), 2);
  EXPECT_EQ(got[1].at("status"), "online");
  EXPECT_EQ(got[1].at("stale"), true);  // a probe keeps it
  EXPECT_EQ(got[2].at("id"), 3);
  EXPECT_EQ(got[2].at("status"), "auth_failed");
  EXPECT_EQ(got[1], source_json(2));
  EXPECT_EQ(got[2], source_json(3));
  EXPECT_EQ(repos_changed_count(), 2);
}

TEST_F(SourcesTest, DeletionRemovesRowsIndexRowsAndTheCacheFolderOnceNothingIsWatched) {
  expect_error(call("DELETE", "/api/sources/1"), 400,
               "the built-in local source cannot be deleted");
  expect_error(call("DELETE", "/api/sources/99"), 404, "no such source");

  const std::int64_t id = add_source("qm-ok");
  ASSERT_EQ(add_remote("a", id).status, 200);
  // Opened, so its opening job has written what it writes before the test does.
  ASSERT_TRUE(becomes_ready("a"));
  const std::string repo_id = sql_value("SELECT id FROM repo WHERE slug = 'a'");
  state()->db.conn()->execute(
      "INSERT INTO comment (id, repo_id, view_kind, view_key, file_path, side, body, created_at,\n"
      "                     updated_at)\n"
      "VALUES ('c1', ?1, 'working', '', 'a.txt', 'new', 'hi', 'now', 'now')",
      std::stoll(repo_id));
  {
    auto index = store::index_conn(state()->index_db);
    for (const std::int64_t repo : {std::int64_t{std::stoll(repo_id)}, std::int64_t{777}}) {
      index->execute(
          "INSERT INTO repo_file (id, repo_id, path, size, mtime_ns) VALUES (?1, ?2, 'a.txt', 2, "
          "0)",
          repo * 10, repo);
      index->execute("INSERT INTO repo_file_fts (rowid, path, body) VALUES (?1, 'a.txt', 'word')",
                     repo * 10);
      index->execute("INSERT OR IGNORE INTO repo_index_state (repo_id) VALUES (?1)", repo);
    }
  }
  sent_events();
  expect_error(call("DELETE", "/api/sources/2"), 409,
               "stop watching every repository from this source before deleting it");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM repo WHERE source_id = 2"), "1");
  EXPECT_TRUE(fs::exists(cache() / "source-2/a"));
  EXPECT_TRUE(sent_events().empty());

  ASSERT_EQ(call("DELETE", "/api/repos/a").status, 200);
  sent_events();
  const auto deleted = call("DELETE", "/api/sources/2");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM source WHERE id = 2"), "0");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM repo WHERE source_id = 2"), "0");
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM comment"), "0");
  EXPECT_FALSE(fs::exists(cache() / "source-2"));
  EXPECT_EQ(sent_events(), std::vector<std::string>{kReposChanged});
  auto index = store::index_conn(state()->index_db);
  auto count = [&](const std::string& query) { return index->query_int64(query).value_or(-1); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file WHERE repo_id = " + repo_id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_index_state WHERE repo_id = " + repo_id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file_fts WHERE repo_file_fts MATCH 'word'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file WHERE repo_id = 777"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_index_state WHERE repo_id = 777"), 1);
}

TEST_F(SourcesTest, DeletionRemovesALinkAtTheCacheFolderWithoutFollowingIt) {
  const std::int64_t id = add_source("qm-down");
  const fs::path outside = harness_->scratch() / "outside";
  fs::create_directories(outside / "kept");
  std::ofstream(outside / "kept/file") << "kept\n";
  fs::create_directories(cache());
  fs::create_directory_symlink(outside, cache() / ("source-" + std::to_string(id)));

  EXPECT_EQ(call("DELETE", "/api/sources/" + std::to_string(id)).body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache() / ("source-" + std::to_string(id)))));
  EXPECT_TRUE(fs::exists(outside / "kept/file"));
}

}  // namespace
}  // namespace qm::api
