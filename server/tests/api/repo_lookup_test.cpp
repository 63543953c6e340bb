/*
 * Looks up repositories by slug through resolve_repo and run_repo_blocking, on a server fixture
 * where each test publishes the availability itself. A test adds a repository, lays out its folder
 * on disk, publishes a status and compares the answer, mostly through outcome, which turns success
 * or an ApiError into two texts. A ready status is not enough: the lookup also examines the
 * checkout on disk. Where it refuses a checkout, it must also signal the repository's retry, which
 * the tests read with try_take.
 */
#include "api/repo_lookup.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/api_server.h"
#include "os/stable_paths.h"
#include "support/git_fixture.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using state::RepoAvailability;

// The outcome of resolve_repo as (kind text, display text); ("", "") on success.
std::pair<std::string, std::string> outcome(testing::ApiServer& f, const std::string& slug,
                                            std::chrono::steady_clock::duration wait = 10s) {
  // Only ApiError becomes a pair of texts; another exception escapes and fails the test. The
  // repository found is dropped, so tests that need it call resolve_repo directly.
  try {
    f.run(resolve_repo(*f.state(), slug, wait));
    return {"", ""};
  } catch (const ApiError& e) {
    return {std::string(e.kind_text()), e.display()};
  }
}

TEST(ResolveRepo, SlugsAreLookedUpExactly) {
  testing::ApiServer f;
  auto repo = f.add_repo("demo");
  std::filesystem::create_directories(repo->path / ".git");
  repo->publish_status(RepoAvailability::ready());
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"demo", {"", ""}},
      {"Demo", {"not_found", "no such repo 'Demo'"}},
      {"other", {"not_found", "no such repo 'other'"}},
      {"", {"not_found", "no such repo ''"}},
  };
  for (const auto& [slug, want] : cases) EXPECT_EQ(outcome(f, slug), want) << slug;
}

// The lookup waits without a limit of its own here: only the change can end it.
TEST(ResolveRepo, WaitsForARepositoryThatFinishesOpening) {
  testing::ApiServer f;
  auto repo = f.add_repo("demo");
  std::filesystem::create_directories(repo->path / ".git");
  auto pending = f.start(resolve_repo(*f.state(), "demo", 24h));
  // The status may be published only once the lookup is really waiting. Published earlier, it
  // would be found at once and the wake-up would go untested.
  ASSERT_TRUE(testing::eventually([&] { return repo->availability.waiting() == 1; }));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered while still opening";
  repo->publish_status(RepoAvailability::ready());
  ASSERT_EQ(pending.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(pending.get(), repo);
}

TEST(ResolveRepo, ARepositoryThatStaysStartingIsBusyAfterTheWait) {
  testing::ApiServer f;
  f.add_repo("demo");
  const auto started = std::chrono::steady_clock::now();
  auto got = outcome(f, "demo", 400ms);
  EXPECT_EQ(got, (std::pair<std::string, std::string>{"busy",
                                                      "repo busy: still opening this repository"}));
  // Shows that the lookup used its whole wait before it answered busy, and did not refuse at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
}

TEST(ResolveRepo, UnavailableRepositoriesAnswerTheirReasonAndWakeTheSupervisor) {
  testing::ApiServer f;
  auto gone = f.add_repo("gone");
  gone->publish_status(RepoAvailability::unavailable("the folder was moved"));
  EXPECT_EQ(outcome(f, "gone"),
            (std::pair<std::string, std::string>{"unavailable", "the folder was moved"}));
  // Taking the signal succeeds only if the lookup set it, which is how the supervisor learns to
  // try again.
  EXPECT_TRUE(gone->retry.try_take());

  auto bare = f.add_repo("bare");  // ready, but its checkout has no ".git"
  std::filesystem::create_directories(bare->path);
  bare->publish_status(RepoAvailability::ready());
  // The published status says ready, but the missing .git entry overrides it, and the reason names
  // the path.
  EXPECT_EQ(outcome(f, "bare"),
            (std::pair<std::string, std::string>{
                "unavailable", "repository checkout is unavailable at " + bare->path.string()}));
  EXPECT_TRUE(bare->retry.try_take());
}

TEST(ResolveRepo, AGitFileOrALinkedGitFolderCountsAsACheckout) {
  testing::ApiServer f;
  auto worktree = f.add_repo("worktree");
  std::filesystem::create_directories(worktree->path);
  testing::write_file(worktree->path / ".git", "gitdir: /somewhere/else\n");
  worktree->publish_status(RepoAvailability::ready());
  auto linked = f.add_repo("linked");
  std::filesystem::create_directories(linked->path);
  std::filesystem::create_directories(f.dir() / "real.git");
  std::filesystem::create_directory_symlink(f.dir() / "real.git", linked->path / ".git");
  linked->publish_status(RepoAvailability::ready());
  auto dangling = f.add_repo("dangling");
  std::filesystem::create_directories(dangling->path);
  std::filesystem::create_directory_symlink(f.dir() / "missing.git", dangling->path / ".git");
  dangling->publish_status(RepoAvailability::ready());

  // The entry must exist after links are followed. A .git file is enough even though the folder it
  // names is not there, and a link to a real folder counts, while a link to nothing does not.
  EXPECT_EQ(outcome(f, "worktree").first, "");
  EXPECT_EQ(outcome(f, "linked").first, "");
  EXPECT_EQ(outcome(f, "dangling").first, "unavailable");
}

// Checked on every lookup: the supervisor's next probe may be 30 s away.
TEST(ResolveRepo, ACheckoutThatNowLeadsOutOfItsSourceIsUnavailable) {
  testing::ApiServer f;
  const std::filesystem::path outside = f.dir() / "outside";
  // The outside folder has a .git of its own, so a refusal can only come from where the link
  // leads.
  std::filesystem::create_directories(outside / ".git");
  struct Case {
    const char* slug;
    std::int64_t source_id;
    bool link_outside;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"swapped", 1, true, {"unavailable", "path escapes the code root: swapped"}},
      {"copy", 2, true, {"unavailable", "repository path leaves the SSH cache"}},
      {"in-place", 1, false, {"", ""}},
      {"copy-in-place", 2, false, {"", ""}},
  };
  for (const Case& c : cases) {
    auto repo = f.add_repo(c.slug, c.slug, c.slug, c.source_id);
    // Making a symlink does not create missing parent folders, so they are made first for both
    // kinds of source.
    std::filesystem::create_directories(repo->path.parent_path());
    if (c.link_outside) {
      std::filesystem::create_directory_symlink(outside, repo->path);
    } else {
      std::filesystem::create_directories(repo->path / ".git");
    }
    repo->publish_status(RepoAvailability::ready());
    EXPECT_EQ(outcome(f, c.slug), c.want) << c.slug;
    // A refusal wakes the supervisor; a good checkout must leave it alone.
    EXPECT_EQ(repo->retry.try_take(), c.link_outside) << c.slug;
  }
}

// A checkout found good is not checked again on the blocking pool until an
// entry on its way changes; every change below still answers as it did when
// each lookup checked the checkout.
TEST(ResolveRepo, ARememberedCheckoutAnswersAsBeforeWhenRemovedOrAddedAgain) {
  testing::ApiServer f;
  if (std::filesystem::canonical(f.dir().path()) != f.dir().path()) {
    GTEST_SKIP() << "the temporary folder lies behind a link; nothing is remembered there";
  }
  using Outcome = std::pair<std::string, std::string>;
  // Each change runs between a lookup that remembers the checkout and two that must answer as want
  // says, so a stale memory shows up as a wrong outcome.
  struct Case {
    const char* slug;
    std::function<void(const std::shared_ptr<state::RepoState>&)> change;
    Outcome want;
  } cases[] = {
      {"git-removed",
       [](const auto& repo) { std::filesystem::remove_all(repo->path / ".git"); },
       {"unavailable", "repository checkout is unavailable at " +
                           (f.state()->config->code_root / "git-removed").string()}},
      {"swapped",
       [&f](const auto& repo) {
         std::filesystem::create_directories(f.dir() / "outside" / ".git");
         // The old folder has to go first, because a link cannot be made under a name that is
         // taken.
         std::filesystem::remove_all(repo->path);
         std::filesystem::create_directory_symlink(f.dir() / "outside", repo->path);
       },
       {"unavailable", "path escapes the code root: swapped"}},
      {"unwatched", [&f](const auto&) { f.state()->repos.erase("unwatched"); },
       {"not_found", "no such repo 'unwatched'"}},
      {"watched-again",
       [&f](const auto&) {
         f.state()->repos.erase("watched-again");
         // The new entry starts out as still opening. Without this status the lookup would wait
         // its 10 s and answer busy, although the folder on disk is unchanged.
         f.add_repo("watched-again")->publish_status(RepoAvailability::ready());
       },
       {"", ""}},
      {"made-again",
       [](const auto& repo) {
         // The path ends up the same but the folders are new ones, and the lookup must accept
         // them.
         std::filesystem::remove_all(repo->path);
         std::filesystem::create_directories(repo->path / ".git");
       },
       {"", ""}},
  };
  for (const Case& c : cases) {
    auto repo = f.add_repo(c.slug);
    std::filesystem::create_directories(repo->path / ".git");
    repo->publish_status(RepoAvailability::ready());
    ASSERT_EQ(outcome(f, c.slug), Outcome()) << c.slug;
    // Without this check the case could pass with nothing remembered, and so prove nothing about
    // the memory.
    ASSERT_TRUE(remembered_checkouts().contains(repo->path / ".git")) << c.slug;
    c.change(repo);
    EXPECT_EQ(outcome(f, c.slug), c.want) << c.slug;
    // The first answer may itself change what is remembered, so the second must agree with it.
    EXPECT_EQ(outcome(f, c.slug), c.want) << c.slug << ", asked again";
  }
}

TEST(RunRepoBlocking, RefusesWhileAGitOperationIsInProgress) {
  testing::ApiServer f;
  auto repo = f.add_repo("demo");
  testing::GitRepo git(repo->path);
  git.write("a.txt", "one\n");
  git.commit_all("first");
  repo->publish_status(RepoAvailability::ready());

  EXPECT_EQ(f.run(run_repo_blocking(*f.state(), "demo")), repo);
  // An empty folder of this name is enough for the checkout to count as being in a rebase; no real
  // rebase is run.
  std::filesystem::create_directories(repo->path / ".git/rebase-merge");
  try {
    f.run(run_repo_blocking(*f.state(), "demo"));
    ADD_FAILURE() << "a checkout in the middle of a rebase was accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::Busy);
    // The text is the bare reason; the display form puts "repo busy: " before it.
    EXPECT_EQ(e.text(), "Rebase in progress");
    EXPECT_EQ(e.display(), "repo busy: Rebase in progress");
  }
}

}  // namespace
}  // namespace qm::api
