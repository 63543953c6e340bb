/*
 * Turns a slug into a repository that a handler may use, in stages that either throw an ApiError
 * or pass on the same shared RepoState. run_repo_blocking builds on resolve_repo, which builds on
 * repo_by_slug. Looks at the checkout go through run_blocking, so the coroutine is suspended
 * meanwhile. The process-wide record of good checkouts is asked before such a job is made and
 * added to inside it.
 */
#include "api/repo_lookup.h"

#include "api/blocking.h"
#include "api/repos/repos.h"
#include "base/utf8.h"
#include "git/location.h"
#include "git/operations.h"
#include "os/stable_paths.h"
#include "repos/checkout.h"
#include "repos/paths.h"

namespace qm::api {

os::StablePaths& remembered_checkouts() {
  // Never destroyed: a blocking job may still use it while the process ends.
  static os::StablePaths* const paths = new os::StablePaths();
  return *paths;
}

std::shared_ptr<state::RepoState> repo_by_slug(const state::AppState& state, const std::string& slug) {
  auto repo = state.repos.get(slug);
  if (!repo) throw ApiError::not_found("no such repo '" + slug + "'");
  return std::move(*repo);
}

boost::asio::awaitable<std::shared_ptr<state::RepoState>> resolve_repo(
    const state::AppState& state, std::string slug,
    std::chrono::steady_clock::duration starting_wait) {
  std::shared_ptr<state::RepoState> repo = repo_by_slug(state, slug);

  const auto deadline = std::chrono::steady_clock::now() + starting_wait;
  auto [availability, version] = repo->availability.snapshot();
  // The state is read again after each wait, because a wait can end by time or by a change that
  // still leaves it Starting. The deadline is fixed before the loop, so such changes don't prolong
  // it: with 10 s allowed and a change after 4 s, the next wait gets 6 s. A zero wait goes
  // straight to the busy answer.
  while (availability.state == state::RepoAvailability::State::Starting) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    co_await repo->availability.wait_changed(version, deadline - now);
    std::tie(availability, version) = repo->availability.snapshot();
  }

  switch (availability.state) {
    case state::RepoAvailability::State::Starting:
      throw ApiError::busy("still opening this repository");
    case state::RepoAvailability::State::Unavailable:
      repo->retry.notify();
      throw ApiError::unavailable(availability.reason);
    case state::RepoAvailability::State::Ready:
      break;
  }

  // A checkout found good stays so until an entry on the way to its ".git"
  // changes, so a warm request hands no job to the blocking pool here.
  std::filesystem::path git_entry = repo->path / ".git";
  if (remembered_checkouts().contains(git_entry)) co_return repo;

  // A folder replaced by a link to another repository is not this one, ".git" or not.
  auto check = [config = state.config, repo,
                git_entry = std::move(git_entry)]() -> std::optional<std::string> {
    std::optional<std::string> unavailable;
    // The callback can only answer yes or no, so the reason leaves through `unavailable`. It
    // answers true only when both tests pass; a failed checkout is therefore tested again by the
    // next request.
    remembered_checkouts().add_if(git_entry, [&] {
      if (!repos::has_git_dir_job(repo->path)) {
        unavailable =
            "repository checkout is unavailable at " + base::lossy_utf8(repo->path.native());
      } else {
        unavailable = qm::repos::checkout_outside_source(*config, repo->source_id, repo->rel_path);
      }
      return !unavailable;
    });
    return unavailable;
  };
  std::optional<std::string> unavailable = co_await run_blocking(std::move(check));
  if (unavailable) {
    repo->retry.notify();
    throw ApiError::unavailable(std::move(*unavailable));
  }
  co_return repo;
}

boost::asio::awaitable<std::shared_ptr<state::RepoState>> run_repo_blocking(
    const state::AppState& state, std::string slug,
    std::chrono::steady_clock::duration starting_wait) {
  auto repo = co_await resolve_repo(state, std::move(slug), starting_wait);
  // The job holds its own path and config pointer, so it needs nothing from the `state` reference
  // while it runs.
  auto detect = [config = state.config, path = repo->path] {
    auto location = git::location_for_checkout(
        [&config](const std::filesystem::path& p) { return qm::repos::to_local_path(*config, p); },
        path, config->remote_cache_root);
    return git::in_progress_operation(location);
  };
  auto operation = co_await run_blocking(std::move(detect));
  // The look is taken once, after the checkout was accepted; an operation that begins later is not
  // noticed here.
  if (operation) throw ApiError::busy(std::string(operation->label));
  co_return repo;
}

}  // namespace qm::api
