// Grouped commits on a real database file: writes queued while a group runs
// share the next commit, a failing write loses only itself, and a group that
// cannot take the write lock keeps nothing.
#include "sqlite/group_commit.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/connection.h"
#include "sqlite/transaction.h"
#include "store/settings.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

struct Fixture {
  TempDir dir;
  std::filesystem::path path = dir / "t.db";
  Fixture() {
    auto conn = open();
    conn.exec("CREATE TABLE t (k TEXT PRIMARY KEY)");
  }
  sqlite::Connection open() const {
    auto conn = sqlite::Connection::open(path);
    store::main_conn_settings(conn);
    return conn;
  }
  std::string rows() const { return sql(path, "SELECT k FROM t ORDER BY k"); }
};

void insert(sqlite::Connection& c, const std::string& k) { c.execute("INSERT INTO t VALUES (?1)", k); }

TEST(GroupCommit, WritesQueuedBehindARunningGroupShareTheNextCommit) {
  Fixture f;
  sqlite::GroupCommit group;
  std::latch leader_inside(1);
  std::promise<void> let_leader_go;
  auto go = let_leader_go.get_future().share();
  auto leader = std::async(std::launch::async, [&] {
    auto conn = f.open();
    group.run(conn, [&](sqlite::Connection& c) {
      insert(c, "a");
      leader_inside.count_down();
      go.wait();
    });
  });
  leader_inside.wait();
  std::vector<std::future<int>> followers;
  for (const char* k : {"b", "c", "d"}) {
    followers.push_back(std::async(std::launch::async, [&, k = std::string(k)] {
      auto conn = f.open();
      return group.run(conn, [&](sqlite::Connection& c) {
        insert(c, k);
        return static_cast<int>(c.changes());
      });
    }));
  }
  ASSERT_TRUE(eventually([&] { return group.queued() == 3; }));
  let_leader_go.set_value();
  leader.get();
  for (auto& r : followers) EXPECT_EQ(r.get(), 1);
  EXPECT_EQ(f.rows(), "a\nb\nc\nd\n");
  const auto counts = group.counts();
  EXPECT_EQ(counts.groups, 2u);
  EXPECT_EQ(counts.writes, 4u);
}

// A leader waits for the writes announced before it (claims whose tickets were
// picked) and they share its commit; an announcement dropped without a write,
// or none at all, lets it begin. The wait here is an hour, so a leader that
// waited for something that cannot come would never end.
TEST(GroupCommit, AnnouncedWritesJoinTheLeadersGroup) {
  enum class Second { Writes, DropsItsAnnouncement, NeverAnnounced };
  const struct {
    Second second;
    std::uint64_t groups, writes;
    const char* rows;
  } cases[] = {
      {Second::Writes, 1, 2, "a\nb\n"},
      {Second::DropsItsAnnouncement, 1, 1, "a\n"},
      {Second::NeverAnnounced, 1, 1, "a\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.second));
    Fixture f;
    sqlite::GroupCommit group(std::chrono::hours(1));
    auto a = group.announce_first_free({"a"});
    std::optional<sqlite::GroupCommit::Intent> b = test.second == Second::NeverAnnounced
                                                   ? std::nullopt
                                                   : group.announce_first_free({"b"});
    auto leader = std::async(std::launch::async, [&] {
      auto conn = f.open();
      group.run(conn, [](sqlite::Connection& c) { insert(c, "a"); }, "a");
      a.reset();
    });
    if (test.second == Second::NeverAnnounced) {
      leader.get();
    } else {
      // The leader is in, waiting for "b" before it begins.
      ASSERT_TRUE(eventually([&] { return group.queued() == 1; }));
      EXPECT_EQ(group.counts().groups, 0u);
      if (test.second == Second::Writes) {
        auto conn = f.open();
        group.run(conn, [](sqlite::Connection& c) { insert(c, "b"); }, "b");
      } else {
        b.reset();
      }
      leader.get();
    }
    EXPECT_EQ(f.rows(), test.rows);
    EXPECT_EQ(group.counts().groups, test.groups);
    EXPECT_EQ(group.counts().writes, test.writes);
  }
}

TEST(GroupCommit, AFailingWriteLosesOnlyItselfAndALockNotHadLosesTheGroup) {
  Fixture f;
  sqlite::GroupCommit group;
  std::latch leader_inside(1);
  std::promise<void> let_leader_go;
  auto go = let_leader_go.get_future().share();
  auto leader = std::async(std::launch::async, [&] {
    auto conn = f.open();
    group.run(conn, [&](sqlite::Connection&) {
      leader_inside.count_down();
      go.wait();
    });
  });
  leader_inside.wait();
  auto write = [&](std::string k, bool fail) {
    return std::async(std::launch::async, [&, k, fail] {
      auto conn = f.open();
      group.run(conn, [&](sqlite::Connection& c) {
        insert(c, k);
        if (fail) throw std::runtime_error("refused " + k);
      });
    });
  };
  auto ok1 = write("x", false);
  auto bad = write("y", true);
  auto ok2 = write("z", false);
  ASSERT_TRUE(eventually([&] { return group.queued() == 3; }));
  let_leader_go.set_value();
  leader.get();
  EXPECT_NO_THROW(ok1.get());
  EXPECT_THROW(
      {
        try {
          bad.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "refused y");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_NO_THROW(ok2.get());
  EXPECT_EQ(f.rows(), "x\nz\n");

  // Another writer holds the lock: the group cannot begin, its caller hears
  // the busy error and nothing of the group stays.
  auto blocker = f.open();
  sqlite::Transaction held(blocker);
  blocker.execute("INSERT INTO t VALUES ('held')");
  auto conn = f.open();
  conn.exec("PRAGMA busy_timeout = 0");
  EXPECT_ANY_THROW(group.run(conn, [&](sqlite::Connection& c) { insert(c, "w"); }));
  held.commit();
  EXPECT_EQ(f.rows(), "held\nx\nz\n");
}

}  // namespace
}  // namespace qm::testing
