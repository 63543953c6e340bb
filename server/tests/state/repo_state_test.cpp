/*
 * Checks the state kept for one repository: its starting values, a memo keyed by refs snapshot and
 * base, a memo of working-tree stats per worktree, and the publishing of its status. Both memos
 * hand a stored result back only while its key and validity rule still hold, and otherwise report
 * a miss. No test sleeps: the stat memo is given the current time as an argument, so the tests
 * move the clock by plain arithmetic.
 */
#include "state/repo_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::state {
namespace {

using namespace std::chrono_literals;
using git::RefsSnapshot;

RepoState::Init init_with(std::optional<std::string> override_branch) {
  RepoState::Init init;
  init.slug = "demo";
  init.name = "Demo";
  init.rel_path = "work/demo";
  init.path = "/code/work/demo";
  init.id = 7;
  init.source_id = 1;
  init.default_branch_override = std::move(override_branch);
  init.cache_bytes = 1000;
  return init;
}

// Built afresh on each call, so a hit on a second copy shows that snapshots are compared by
// content and not by address.
RefsSnapshot sample_refs() {
  RefsSnapshot s;
  s.head = "aaaa";
  s.head_ref = "refs/heads/main";
  s.refs = {{"refs/heads/main", "aaaa"}, {"refs/remotes/origin/main", "bbbb"}};
  return s;
}

TEST(RepoState, StartsAsStartingWithTheOverrideAsDefaultBranchAndEmptyCaches) {
  RepoState with(init_with("main"));
  EXPECT_EQ(with.availability.get().state, RepoAvailability::State::Starting);
  EXPECT_EQ(with.default_branch(), "main");
  EXPECT_EQ(with.default_branch_override(), "main");
  RepoState without(init_with(std::nullopt));
  EXPECT_EQ(without.default_branch(), "");
  EXPECT_EQ(without.default_branch_override(), std::nullopt);
  // Dereferenced at once: the snapshot pointer of a new repository leads to an empty snapshot and
  // is not null.
  EXPECT_EQ(*without.refs_snapshot(), RefsSnapshot{});
  // Made without one, it still has the record file events fill.
  EXPECT_NE(without.pending, nullptr);
  EXPECT_EQ(without.last_error(), std::nullopt);
  EXPECT_EQ(without.generation.load(), 0u);
  // The 1000 bytes from init_with are shared out whole: 400 + 300 + 150 + 3 * 50 = 1000.
  EXPECT_EQ(without.diff_cache.budget(), 400u);
  EXPECT_EQ(without.commit_cache.budget(), 300u);
  EXPECT_EQ(without.blob_cache.budget(), 150u);
  EXPECT_EQ(without.snapshot_cache.budget(), 50u);
  EXPECT_EQ(without.tree_cache.budget(), 50u);
  EXPECT_EQ(without.blame_cache.budget(), 50u);
}

TEST(RefsMemo, MatchesOnlyTheExactSnapshotAndBase) {
  RepoState repo(init_with(std::nullopt));
  EXPECT_EQ(repo.branch_memo.lookup(sample_refs(), "main"), nullptr);

  RefsMemo<int> memo;
  EXPECT_EQ(memo.lookup(sample_refs(), "main"), nullptr);
  // Stored under "develop" only to be replaced. The memo has room for one entry, so the "other
  // base" case below must miss rather than find 41.
  memo.store(std::make_shared<const RefsSnapshot>(sample_refs()), "develop",
             std::make_shared<const int>(41));
  const auto stored = std::make_shared<const RefsSnapshot>(sample_refs());
  memo.store(stored, "main", std::make_shared<const int>(42));  // replaces the first
  EXPECT_NE(memo.lookup(*stored, "main"), nullptr) << "the very snapshot stored";

  // Each variant departs from the sample in one respect, so a comparison that skipped that part
  // would show as a false hit.
  auto other_id = sample_refs();
  other_id.refs["refs/remotes/origin/main"] = "cccc";
  auto detached = sample_refs();
  detached.head_ref.reset();
  auto extra_ref = sample_refs();
  extra_ref.refs["refs/heads/topic"] = "dddd";
  auto other_head = sample_refs();
  other_head.head = "bbbb";

  struct Case {
    const char* what;
    RefsSnapshot refs;
    std::string base;
    bool hit;
  };
  const Case cases[] = {
      {"same snapshot and base", sample_refs(), "main", true},
      {"one ref id differs", other_id, "main", false},
      {"head ref absent", detached, "main", false},
      {"one more ref", extra_ref, "main", false},
      {"other head", other_head, "main", false},
      {"other base", sample_refs(), "develop", false},
  };
  for (const auto& c : cases) {
    auto v = memo.lookup(c.refs, c.base);
    EXPECT_EQ(v != nullptr, c.hit) << c.what;
    if (v) {
      EXPECT_EQ(*v, 42);
    }
  }
}

TEST(StatMemo, ValidityByGenerationOrAge) {
  RepoState repo(init_with(std::nullopt));
  StatMemo& memo = repo.stat_memo;
  const auto t0 = std::chrono::steady_clock::now();
  // The two stats differ in every field, so a hit also tells which entry answered.
  const git::WorkingStat by_gen{std::nullopt, 1, 2, 3, false};
  const git::WorkingStat by_age{1700000000000, 4, 5, 6, true};
  // Stored with a generation, this entry is valid while the generation matches, and its 1 s ttl
  // does not limit it. The next one has no generation and lives by the ttl alone.
  memo.store("wt-gen", "h1", std::optional<std::uint64_t>(5), by_gen, 1s, t0);
  memo.store("wt-ttl", "h1", std::nullopt, by_age, 1s, t0);

  struct Case {
    const char* what;
    const char* worktree;
    std::optional<std::uint64_t> generation;
    const char* head;
    std::chrono::steady_clock::time_point now;
    bool hit;
  };
  // Ages come from the now column. The generation entry hits at 119 s and misses at 120 s, so a
  // matching generation has a cap of its own. Both bounds are exclusive: a 1 s ttl hits at 999 ms
  // and misses at 1 s. With now an hour before t0 the age is negative and has to count as zero.
  const Case cases[] = {
      {"generation matches, a while after", "wt-gen", 5, "h1", t0 + 119s, true},
      {"generation matches, but 120 s old", "wt-gen", 5, "h1", t0 + 120s, false},
      {"generation differs", "wt-gen", 6, "h1", t0, false},
      {"generation missing in the request", "wt-gen", std::nullopt, "h1", t0, false},
      {"head differs", "wt-gen", 5, "h2", t0, false},
      {"young entry", "wt-ttl", std::nullopt, "h1", t0 + 999ms, true},
      {"age equals ttl is stale", "wt-ttl", std::nullopt, "h1", t0 + 1s, false},
      {"taken in the future counts as age zero", "wt-ttl", std::nullopt, "h1", t0 - 1h, true},
      {"unknown worktree", "wt-none", 5, "h1", t0, false},
  };
  for (const auto& c : cases) {
    const auto got = memo.lookup(c.worktree, c.generation, c.head, c.now);
    EXPECT_EQ(got.has_value(), c.hit) << c.what;
    if (got) {
      EXPECT_EQ(*got, std::string(c.worktree) == "wt-gen" ? by_gen : by_age) << c.what;
    }
  }

  // A later store replaces the earlier one whole, its validity rule included.
  memo.store("wt-ttl", "h2", std::optional<std::uint64_t>(9), by_gen, 1s, t0);
  EXPECT_EQ(memo.lookup("wt-ttl", std::nullopt, "h1", t0), std::nullopt);
  // One minute is far beyond the 1 s ttl, so this hit shows that the entry now lives by generation
  // 9.
  EXPECT_EQ(memo.lookup("wt-ttl", 9, "h2", t0 + 1min), by_gen);

  memo.forget("wt-gen");
  EXPECT_EQ(memo.lookup("wt-gen", 5, "h1", t0), std::nullopt);
  EXPECT_EQ(memo.lookup("wt-ttl", 9, "h2", t0), by_gen)
      << "forgetting one worktree keeps the others";
}

// Driven by the clock handed in: an unchanged result is trusted 10, 20, 40,
// 80, then 120 s at a time; a changed one, or one after forget, 10 s again.
TEST(StatMemo, TimeToLiveDoublesWhileNothingChanges) {
  StatMemo memo;
  const git::WorkingStat same{1700000000000, 1, 0, 1, false};
  const git::WorkingStat other{1700000000001, 2, 0, 1, false};
  auto t = std::chrono::steady_clock::now();
  // The ttl in force: the entry is valid just before it and stale at it.
  auto ttl_of_entry = [&](const git::WorkingStat& stat) -> std::chrono::seconds {
    // Tries the steps upwards. With a ttl of 20 s, the lookups at 9.999 s, 10 s and 19.999 s hit
    // and the one at 20 s misses, so 20 s is returned. A result of 0 s means the entry ended
    // between two steps, 999 s that it outlived them all.
    for (std::chrono::seconds s : {10s, 20s, 40s, 80s, 120s}) {
      if (!memo.lookup("wt", std::nullopt, "h", t + s - 1ms)) return 0s;
      if (!memo.lookup("wt", std::nullopt, "h", t + s)) return s;
      EXPECT_EQ(memo.lookup("wt", std::nullopt, "h", t + s - 1ms), stat);
    }
    return 999s;
  };
  std::vector<std::chrono::seconds> seen;
  // The clock moves by the ttl just measured, so each store comes at the moment the previous entry
  // turns stale. The ttl passed in stays 10 s; the memo does the doubling, and 160 s is cut to 120
  // s.
  for (int i = 0; i < 6; ++i) {
    memo.store("wt", "h", std::nullopt, same, 10s, t);
    seen.push_back(ttl_of_entry(same));
    t += seen.back();
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{10s, 20s, 40s, 80s, 120s, 120s}));

  memo.store("wt", "h", std::nullopt, other, 10s, t);
  EXPECT_EQ(ttl_of_entry(other), 10s) << "a changed result";
  memo.store("wt", "h", std::nullopt, other, 10s, t);
  EXPECT_EQ(ttl_of_entry(other), 20s);
  // Only the head differs from the store before. Had the doubling gone on, the ttl would be 40 s
  // and the lookup at 10 s would hit.
  memo.store("wt", "h2", std::nullopt, other, 10s, t);
  EXPECT_EQ(memo.lookup("wt", std::nullopt, "h2", t + 10s), std::nullopt) << "a moved HEAD";
  // Forgetting also drops the result that the next store would be compared with, so an equal stat
  // starts again at 10 s.
  memo.forget("wt");
  memo.store("wt", "h", std::nullopt, other, 10s, t);
  EXPECT_EQ(ttl_of_entry(other), 10s) << "after forget";
}

TEST(RepoState, PublishStatusReportsChangesOnly) {
  RepoState repo(init_with(std::nullopt));
  // A new repository already holds the starting value, so publishing it again changes nothing.
  EXPECT_FALSE(repo.publish_status(RepoAvailability::starting()));
  EXPECT_TRUE(repo.publish_status(RepoAvailability::unavailable("no .git")));
  EXPECT_FALSE(repo.publish_status(RepoAvailability::unavailable("no .git")));
  EXPECT_TRUE(repo.publish_status(RepoAvailability::unavailable("moved")));
  EXPECT_TRUE(repo.publish_status(RepoAvailability::ready()));
}

}  // namespace
}  // namespace qm::state
