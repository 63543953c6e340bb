// What the real server does with the repositories in its database on its own:
// one supervisor per active row, started after the listener, the availability
// it publishes in the health reply, "repos_changed" on /ws when that changes
// (and only then), and a prompt stop with repositories watched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "main/server_home.h"
#include "sqlite/connection.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/git_fixture.h"
#include "support/ws_client.h"

namespace qm {
namespace {

using namespace server_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server folder whose database already holds the rows `demo` (a git
// checkout), `plain` (a folder without ".git") and `old` (unwatched).
struct WatchedHome : ServerHome {
  fs::path code = dir / "code";
  testing::GitRepo demo{code / "demo"};
  WatchedHome() {
    demo.write("README.md", "hello\n");
    demo.commit_all("first");
    fs::create_directories(code / "plain");
    fs::create_directories(code / "old/.git");
    const auto db_path = dir / "data/veld-mark.db";
    fs::create_directories(db_path.parent_path());
    auto conn = sqlite::Connection::open(db_path);
    store::main_conn_settings(conn);
    store::schema::migrate(conn, 0, store::schema::MIGRATIONS);
    conn.exec(
        "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at) VALUES"
        " ('plain', 1, 'plain', 'Plain', 1, '2026-01-01T00:00:00Z'),"
        " ('demo', 1, 'demo', 'Demo', 1, '2026-01-01T00:00:00Z'),"
        " ('old', 1, 'old', 'Old', 0, '2026-01-01T00:00:00Z')");
  }
};

// The health reply's "repo_states" entry of `slug`, or null.
nlohmann::json repo_state(std::uint16_t port, const std::string& slug) {
  auto health = nlohmann::json::parse(get(port, "/api/health").body, nullptr, false);
  if (!health.is_object()) return nullptr;
  for (const auto& e : health["repo_states"]) {
    if (e.value("slug", "") == slug) return e;
  }
  return nullptr;
}

bool reaches(std::uint16_t port, const std::string& slug, const std::string& state) {
  return testing::eventually([&] {
    auto e = repo_state(port, slug);
    return e.is_object() && e.value("state", "") == state;
  });
}

// The page also gets the pollers' own events ("changed", "git_operation");
// these two look at "repos_changed" only.
bool next_is_repos_changed(testing::WsClient& page) {
  for (;;) {
    auto m = page.next();
    if (!m) return false;
    if (m->payload == R"({"type":"repos_changed"})") return true;
  }
}

bool no_repos_changed_for(testing::WsClient& page, std::chrono::milliseconds quiet) {
  const auto until = Clock::now() + quiet;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    auto m = page.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (m && m->payload == R"({"type":"repos_changed"})") return false;
  }
  return true;
}

TEST(WatchStartup, EachActiveRepositoryGetsASupervisorAfterTheListener) {
  WatchedHome home;
  Server server(home.env(), home.dir / "server.log");
  ASSERT_TRUE(server.wait_for_log("opening 2 repo\\(s\\)")) << server.log();
  const auto port = server.port();
  ASSERT_LT(position(server.log(), "listening on http://"),
            position(server.log(), "opening 2 repo\\(s\\)"));

  ASSERT_TRUE(reaches(port, "demo", "ready")) << server.log();
  ASSERT_TRUE(reaches(port, "plain", "unavailable")) << server.log();
  EXPECT_TRUE(
      server.wait_for_log(" INFO watching slug=demo path=" + home.demo.path().string() + "\n"))
      << server.log();
  EXPECT_EQ(repo_state(port, "plain").value("reason", ""),
            "no git repository at " + (home.code / "plain").string() +
                " — moved, deleted, or on a drive that is not connected");
  EXPECT_TRUE(repo_state(port, "old").is_null()) << "an unwatched row gets no supervisor";
  EXPECT_EQ(server.log().find("slug=old"), std::string::npos);
}

TEST(WatchStartup, ChangesOfAvailabilityReachPagesOnceEach) {
  WatchedHome home;
  Server server(home.env(), home.dir / "server.log");
  ASSERT_TRUE(server.wait_for_log("opening 2 repo\\(s\\)")) << server.log();
  const auto port = server.port();
  ASSERT_TRUE(reaches(port, "plain", "unavailable"));
  ASSERT_TRUE(reaches(port, "demo", "ready"));
  testing::WsClient page(port);
  ASSERT_TRUE(page.connected());

  // A request that meets plain unavailable signals a retry; the opening fails
  // with the same reason and announces nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(port, "/api/r/plain").status, 503);
  EXPECT_TRUE(no_repos_changed_for(page, 300ms));

  // Once it is a repository, the next retry opens it: one announcement.
  testing::GitRepo plain(home.code / "plain");
  plain.write("a.txt", "a\n");
  plain.commit_all("first");
  EXPECT_EQ(get(port, "/api/r/plain").status, 503);
  EXPECT_TRUE(next_is_repos_changed(page));
  ASSERT_TRUE(reaches(port, "plain", "ready"));
  EXPECT_EQ(get(port, "/api/r/plain").status, 200);

  // demo's ".git" goes: the request finds the checkout gone and signals the
  // supervisor, whose probe drops the repository and tells the page once.
  fs::rename(home.demo.path() / ".git", home.dir / "demo.git");
  EXPECT_EQ(get(port, "/api/r/demo").status, 503);
  EXPECT_TRUE(next_is_repos_changed(page));
  ASSERT_TRUE(reaches(port, "demo", "unavailable"));
  EXPECT_TRUE(
      server.wait_for_log(" WARN repository became unavailable slug=demo reason=no git "
                          "repository at "))
      << server.log();

  fs::rename(home.dir / "demo.git", home.demo.path() / ".git");
  EXPECT_EQ(get(port, "/api/r/demo").status, 503);
  EXPECT_TRUE(next_is_repos_changed(page));
  ASSERT_TRUE(reaches(port, "demo", "ready"));
  EXPECT_TRUE(no_repos_changed_for(page, 300ms)) << "one announcement per change";
}

TEST(WatchStartup, SigtermWithWatchedRepositoriesAndAPageStopsPromptly) {
  WatchedHome home;
  testing::GitRepo plain(home.code / "plain");
  plain.write("a.txt", "a\n");
  plain.commit_all("first");
  Server server(home.env(), home.dir / "server.log");
  ASSERT_TRUE(server.wait_for_log("opening 2 repo\\(s\\)")) << server.log();
  ASSERT_TRUE(reaches(server.port(), "demo", "ready"));
  ASSERT_TRUE(reaches(server.port(), "plain", "ready"));
  testing::WsClient page(server.port());
  ASSERT_TRUE(page.connected());
  const auto sent = Clock::now();
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_LT(Clock::now() - sent, 3500ms) << "not well under the forced exit";
  EXPECT_NE(server.log().find(" INFO shutting down"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace qm
