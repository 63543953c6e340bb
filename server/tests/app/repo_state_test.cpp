/*
 * Covers the in-memory state of one repository: its starting values, two memos and the status it
 * publishes. The branch memo is keyed by a whole refs snapshot plus a base, the stat memo by
 * worktree, head and either generation or age. Both return a null pointer on a miss, which the
 * case tables turn into a hit or no hit.
 */
#include "app/repo_state.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using git::RefsSnapshot;

// Only the override varies between tests. The cache budget of 1000 makes each cache's share easy
// to read off in the first test.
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

RefsSnapshot sample_refs() {
  RefsSnapshot s;
  s.head = "aaaa";
  s.head_ref = "refs/heads/main";
  s.refs = {{"refs/heads/main", "aaaa"}, {"refs/remotes/origin/main", "bbbb"}};
  return s;
}

// Without an override the default branch is an empty string, while the override itself stays
// nullopt, so the two getters tell "not known" apart from "set".
TEST(RepoState, StartsAsStartingWithTheOverrideAsDefaultBranchAndEmptyCaches) {
  RepoState with(init_with("main"));
  EXPECT_EQ(with.availability.get().state, RepoAvailability::State::Starting);
  EXPECT_EQ(with.default_branch(), "main");
  EXPECT_EQ(with.default_branch_override(), "main");
  RepoState without(init_with(std::nullopt));
  EXPECT_EQ(without.default_branch(), "");
  EXPECT_EQ(without.default_branch_override(), std::nullopt);
  EXPECT_EQ(without.refs_snapshot(), RefsSnapshot{});
  EXPECT_EQ(without.last_error(), std::nullopt);
  EXPECT_EQ(without.generation.load(), 0u);
  // The budget is split 40, 30, 15, 5, 5 and 5 percent: 400 + 300 + 150 + 50 + 50 + 50 gives back
  // the full 1000. A changed share has to be taken from another cache to keep that sum.
  EXPECT_EQ(without.diff_cache.budget(), 400u);
  EXPECT_EQ(without.commit_cache.budget(), 300u);
  EXPECT_EQ(without.blob_cache.budget(), 150u);
  EXPECT_EQ(without.snapshot_cache.budget(), 50u);
  EXPECT_EQ(without.tree_cache.budget(), 50u);
  EXPECT_EQ(without.blame_cache.budget(), 50u);
}

// One entry is stored, then looked up with keys that each differ in a single part. A changed
// remote ref must miss even though head and base are the same, because the stored value may depend
// on any ref.
TEST(RepoState, BranchMemoMatchesOnlyTheExactSnapshotAndBase) {
  RepoState repo(init_with(std::nullopt));
  EXPECT_EQ(repo.snapshot_map<int>(sample_refs(), "main"), nullptr);
  repo.store_branch_memo(sample_refs(), "main", std::make_shared<const int>(42));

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
    auto v = repo.snapshot_map<int>(c.refs, c.base);
    EXPECT_EQ(v != nullptr, c.hit) << c.what;
    if (v) {
      EXPECT_EQ(*v, 42);
    }
  }
}

// An entry stored with a generation is judged by generation alone, so it still hits after an hour
// despite its 1s lifetime. One stored without is judged by age, which must be below the lifetime:
// 999ms hits, exactly 1s does not. The head must match too.
TEST(RepoState, StatMemoValidityByGenerationOrAge) {
  RepoState repo(init_with(std::nullopt));
  // Times are passed in as offsets from this point, so expiry is tested without sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  repo.memo_put("wt-gen", "h1", std::optional<std::uint64_t>(5), std::make_shared<const int>(1), 1s,
                t0);
  repo.memo_put("wt-ttl", "h1", std::nullopt, std::make_shared<const int>(2), 1s, t0);

  struct Case {
    const char* what;
    const char* worktree;
    std::optional<std::uint64_t> generation;
    const char* head;
    std::chrono::steady_clock::time_point now;
    bool hit;
  };
  const Case cases[] = {
      {"generation matches, long after", "wt-gen", 5, "h1", t0 + 1h, true},
      {"generation differs", "wt-gen", 6, "h1", t0, false},
      {"generation missing in the request", "wt-gen", std::nullopt, "h1", t0, false},
      {"head differs", "wt-gen", 5, "h2", t0, false},
      {"young entry", "wt-ttl", std::nullopt, "h1", t0 + 999ms, true},
      {"age equals ttl is stale", "wt-ttl", std::nullopt, "h1", t0 + 1s, false},
      {"taken in the future counts as age zero", "wt-ttl", std::nullopt, "h1", t0 - 1h, true},
      {"unknown worktree", "wt-none", 5, "h1", t0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo.memo_get2<int>(c.worktree, c.generation, c.head, c.now) != nullptr, c.hit)
        << c.what;
  }
  // Drops the worktree's entry: the lookup below uses the same generation and head that hit in the
  // first case, and now finds nothing.
  repo.memo_get("wt-gen");
  EXPECT_EQ(repo.memo_get2<int>("wt-gen", 5, "h1", t0), nullptr);
}

// The return value says whether the status differs from the last one. A new repo is already
// starting, so publishing that reports no change. The reason counts as well: going from "no .git"
// to "moved" is a change though both are unavailable.
TEST(RepoState, PublishStatusReportsChangesOnly) {
  RepoState repo(init_with(std::nullopt));
  EXPECT_FALSE(repo.publish_status(RepoAvailability::starting()));
  EXPECT_TRUE(repo.publish_status(RepoAvailability::unavailable("no .git")));
  EXPECT_FALSE(repo.publish_status(RepoAvailability::unavailable("no .git")));
  EXPECT_TRUE(repo.publish_status(RepoAvailability::unavailable("moved")));
  EXPECT_TRUE(repo.publish_status(RepoAvailability::ready()));
}

}  // namespace
}  // namespace qm::app
