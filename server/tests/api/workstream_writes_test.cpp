// Workstream writes under contention, over real HTTP on a real database file:
// many clients creating at once, and a create that meets a writer holding the
// write lock on the same file, briefly or past the busy time-out.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "sqlite/connection.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using testing::ApiServer;
using testing::kWorkstreamsChanged;
using Events = std::vector<std::string>;

TEST(WorkstreamWrites, ParallelCreatesAllSucceedWithDistinctPositions) {
  ApiServer board;
  constexpr int kClients = 16;
  constexpr int kEach = 50;
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&board, c] {
      std::vector<int> statuses;
      for (int i = 0; i < kEach; ++i) {
        const std::string project = i % 2 ? "inbox" : "nope";
        statuses.push_back(
            board
                .post("/api/workstreams/tickets", R"({"title":"c)" + std::to_string(c) + "-" +
                                                      std::to_string(i) + R"(","project_id":")" +
                                                      project + R"("})")
                .status);
      }
      return statuses;
    }));
  }
  int ok = 0;
  for (auto& f : clients) {
    for (int status : f.get()) {
      EXPECT_EQ(status, 200);
      ok += status == 200;
    }
  }
  EXPECT_EQ(ok, kClients * kEach);
  EXPECT_EQ(board.sql("SELECT count(*), count(DISTINCT position), min(position), max(position) "
                      "FROM workstream_ticket"),
            "800|800|1.0|800.0\n");
  EXPECT_EQ(board.sql("SELECT count(*) FROM workstream_entry"), "800\n");
}

// A writer on the same file in its own connection, as another process would
// hold it: BEGIN IMMEDIATE until the test lets go.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& db) : conn_(sqlite::Connection::open(db)) {
    conn_.exec("BEGIN IMMEDIATE");
  }
  ~LockHolder() { release(); }
  void release() {
    if (conn_.in_transaction()) conn_.exec("ROLLBACK");
  }

 private:
  sqlite::Connection conn_;
};

TEST(WorkstreamWrites, ACreateWaitsForAShortWriteLock) {
  ApiServer board;
  LockHolder holder(board.db_path());
  const auto sleeps = testing::vfs_sleeps();
  auto reply = std::async(std::launch::async, [&board] {
    return board.post("/api/workstreams/tickets", R"({"title":"waits"})");
  });
  // Let go only once the create is seen waiting in SQLite's busy handler.
  ASSERT_TRUE(testing::eventually([&] { return testing::vfs_sleeps() > sleeps; }));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  holder.release();
  const auto r = reply.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(board.sql("SELECT title FROM workstream_ticket"), "waits\n");
  EXPECT_EQ(board.events(), Events{kWorkstreamsChanged});
}

TEST(WorkstreamWrites, AWriteLockHeldPastTheBusyTimeoutRefusesWithRetry) {
  ApiServer board({.busy_timeout = testing::kShortBusyTimeout});
  board.sql("INSERT INTO workstream_project VALUES ('p', 'P', '#1', 'c')");
  struct Case {
    std::string method, target, body;
  };
  // The writes that take the write lock at their start.
  const std::vector<Case> cases = {
      {"POST", "/api/workstreams/tickets", R"({"title":"blocked","project_id":"p"})"},
      {"DELETE", "/api/workstreams/projects/p", ""},
  };
  const std::string state =
      "SELECT (SELECT count(*) FROM workstream_ticket), (SELECT count(*) FROM workstream_entry),"
      " (SELECT group_concat(id) FROM workstream_project)";
  const std::string before = board.sql(state);
  for (const auto& c : cases) {
    LockHolder holder(board.db_path());
    // Held until the reply is there: the busy time-out ends the wait.
    const auto r = c.method == "POST" ? board.post(c.target, c.body) : board.del(c.target);
    holder.release();
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target << "\n" << r.body;
    EXPECT_EQ(r.header("retry-after"), "5");
    EXPECT_EQ(r.body,
              R"({"detail":"repo busy: the database is busy, please retry","kind":"busy"})");
    EXPECT_EQ(board.sql(state), before);
    EXPECT_EQ(board.events(), Events{});
  }
}

}  // namespace
}  // namespace qm::api
