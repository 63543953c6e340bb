// The start-up refresh of the SSH sources against a real sshd on loopback:
// the real server serves while a refresh is held in its transfer, refreshes
// the sources one after another, and a refresh that fails for another reason
// than the host is one warning, after which the next source follows.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "api/sources/sources.h"
#include "main/background_tasks.h"
#include "main/server_home.h"
#include "sqlite/connection.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/log_capture.h"
#include "support/sshd_harness.h"

namespace qm {
namespace {

using namespace server_testing;
using nlohmann::json;

// The sources of GET /api/repos by id, or an empty object when it cannot be read.
json sources_by_id(std::uint16_t port) {
  auto repos = json::parse(get(port, "/api/repos").body, nullptr, false);
  json out = json::object();
  if (!repos.is_object()) return out;
  for (const auto& s : repos["sources"]) out[std::to_string(s["id"].get<int>())] = s;
  return out;
}

TEST(StartupSshRefresh, ServingDoesNotWaitAndSourcesAreRefreshedOneAfterAnother) {
  QM_REQUIRE_SSHD();
  testing::SshdHarness harness;
  ServerHome home;
  {
    const auto db_path = home.dir / "data/veld-mark.db";
    fs::create_directories(db_path.parent_path());
    auto conn = sqlite::Connection::open(db_path);
    store::main_conn_settings(conn);
    store::schema::migrate(conn, 0, store::schema::MIGRATIONS);
    // 2 has a repository never copied; 3 never answers; 4 has nothing to copy.
    for (const char* host : {"qm-ok", "qm-mute", "qm-ok"}) {
      conn.execute(
          "INSERT INTO source (kind, label, ssh_host, root, status, stale, created_at)\n"
          "VALUES ('ssh', ?1, ?1, ?2, 'unknown', 1, '2026-01-01T00:00:00Z')",
          host, harness.remote_root().string());
    }
    conn.exec(
        "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at)\n"
        "VALUES ('a', 2, 'a', 'a', 1, '2026-01-01T00:00:00Z')");
  }
  // Every transfer of this server holds until the test ends its ssh.
  const fs::path stalled = harness.scratch() / "stalled";
  std::vector<std::string> env = home.env();
  env.push_back("QM_HARNESS_STALL=" + stalled.string());
  Server server(env, home.dir / "server.log");

  pid_t sleeper = 0;
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream in(stalled);
    return static_cast<bool>(in >> sleeper) && sleeper > 0;
  })) << server.log();
  // Source 2's refresh is in its transfer, and the server serves all the same;
  // the sources after it have not been touched.
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0) << server.log();
  json sources = sources_by_id(port);
  EXPECT_EQ(sources["2"]["status"], "online");
  EXPECT_EQ(sources["3"]["status"], "unknown");
  EXPECT_EQ(sources["4"]["status"], "unknown");
  const auto health = json::parse(get(port, "/api/health").body, nullptr, false);
  ASSERT_TRUE(health.is_object());
  EXPECT_GE(health["blocking_inflight"].get<int>(), 1) << "the refresh's jobs are counted";

  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] {
    sources = sources_by_id(port);
    return sources["4"]["stale"] == false;  // only the end of its refresh clears it
  })) << server.log();
  EXPECT_EQ(sources["4"]["status"], "online");
  EXPECT_EQ(sources["2"]["stale"], true);  // its sync failed
  EXPECT_TRUE(sources["2"]["last_error"].is_string());
  EXPECT_EQ(sources["3"]["status"], "offline");
  EXPECT_EQ(server.log().find("startup SSH source refresh failed"), std::string::npos)
      << "host trouble is stored on the source, not logged as a failed refresh";
}

TEST(StartupSshRefresh, AFailedRefreshIsOneWarningAndTheNextSourceFollows) {
  QM_REQUIRE_SSHD();
  testing::SshdHarness harness;
  testing::ApiServer f;
  {
    auto conn = f.state()->db.conn();
    conn->execute(
        "INSERT INTO source (kind, label, ssh_host, root, status, stale, created_at)\n"
        "VALUES ('ssh', 'box', 'qm-ok', ?1, 'unknown', 1, '2026-01-01T00:00:00Z')",
        harness.remote_root().string());
  }
  // A source deleted after start-up listed it: its refresh cannot read it back.
  store::Source gone = api::sources::load_source_job(f.state()->db, 2);
  gone.id = 9;
  std::vector<store::Source> list = {gone, api::sources::load_source_job(f.state()->db, 2)};

  testing::LogCapture log;
  f.run(main::startup_ssh_refresh_task(f.state(), list));
  const std::string text = log.text();
  const std::string line = " WARN startup SSH source refresh failed error=no such source\n";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("startup SSH source refresh failed", first + line.size()), std::string::npos)
      << text;
  const store::Source after = api::sources::load_source_job(f.state()->db, 2);
  EXPECT_EQ(after.status, SourceStatus::online);
  EXPECT_FALSE(after.stale);
}

}  // namespace
}  // namespace qm
