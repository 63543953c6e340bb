// A full index refresh over real HTTP while the test holds the index permit,
// so no pass can refill the index: what /index and /stats show of the emptied
// index in the meantime, and that the pass the refresh asked for fills it
// again once the permit is free. The server runs the real supervisor and
// indexer over a real checkout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/repo_writes_fixture.h"
#include "index/indexer_task.h"
#include "watch/supervisor_seams.h"

namespace qm::api {
namespace {

class IndexRefresh : public testing::RepoWritesTest {
 protected:
  IndexRefresh() {
    // The base installed idle tasks; this test wants the real indexer (the
    // base puts the original table back at its end).
    watch::SupervisorSeams seams = *watch::supervisor_seams();
    seams.indexer = index::indexer_task;
    watch::set_supervisor_seams(std::make_shared<const watch::SupervisorSeams>(seams));
  }

  nlohmann::json get_json(const std::string& target) {
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  // A scalar query on the index database, as text.
  std::string sql_index(const std::string& query) {
    auto conn = store::index_conn(state()->index_db);
    auto st = conn->prepare("SELECT CAST((" + query + ") AS TEXT)");
    st.step();
    return st.is_null(0) ? "NULL" : st.text(0);
  }
};

TEST_F(IndexRefresh, AFullRefreshEmptiesTheIndexUntilTheNextPassRefillsIt) {
  testing::GitRepo repo = make_repo("demo");
  repo.write("src/main.rs", "fn main() {}\n");
  repo.commit_all("second");
  ASSERT_EQ(add("demo"), "demo");
  nlohmann::json before;
  ASSERT_TRUE(testing::eventually([&] {
    before = get_json("/api/r/demo/index");
    return before.value("first_scan_done", false) && before.value("files_total", 0) == 2;
  }));
  ASSERT_TRUE(testing::eventually(
      [&] { return get_json("/api/r/demo/stats")["generation"] == before["generation"]; }));

  std::optional<runtime::PermitLock::Guard> held = state()->scan_lock->lock_blocking();
  const auto reply = call("POST", "/api/r/demo/index/refresh?full=true");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"full":true,"ok":true})");

  const auto emptied = get_json("/api/r/demo/index");
  EXPECT_EQ(emptied["generation"], before["generation"].get<int>() + 1);
  for (const char* counter : {"files_total", "files_indexed", "bytes_indexed"}) {
    EXPECT_EQ(emptied[counter], 0) << counter;
  }
  EXPECT_EQ(emptied["first_scan_done"], false);
  EXPECT_EQ(emptied["partial"], false);
  EXPECT_EQ(emptied["last_scan_at"], before["last_scan_at"]);
  EXPECT_EQ(emptied["last_scan_ms"], before["last_scan_ms"]);
  const auto files = get_json("/api/r/demo/files");
  EXPECT_TRUE(files["files"].empty());
  EXPECT_EQ(files["truncated"], false);
  const auto stats = get_json("/api/r/demo/stats");
  EXPECT_EQ(stats["index"]["generation"], stats["generation"].get<int>() + 1);
  EXPECT_EQ(sql_index("SELECT COUNT(*) FROM repo_file_fts WHERE repo_file_fts MATCH '\"main\"'"),
            "0");

  held.reset();
  nlohmann::json after;
  ASSERT_TRUE(testing::eventually([&] {
    after = get_json("/api/r/demo/index");
    return after.value("first_scan_done", false) && after.value("files_indexed", 0) == 2;
  }));
  EXPECT_EQ(after["generation"], before["generation"].get<int>() + 2);
  EXPECT_EQ(sql_index("SELECT COUNT(*) FROM repo_file_fts WHERE repo_file_fts MATCH '\"main\"'"),
            "1");
}

}  // namespace
}  // namespace qm::api
