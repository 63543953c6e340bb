#pragma once
// The repository lookups shared by the handlers under "/api/r/{slug}".
//
// repo_by_slug takes the repository of the slug from the state's map only (no
// database, no look at the checkout), for routes whose data outlives an
// unavailable checkout: comments and reviews stay readable and writable.
//
// resolve_repo finds the watched repository of a slug (exact text), waits
// briefly for one that is still opening, and checks that its checkout is still
// there, inside its source's folder. A repository it returns was Ready, with a
// ".git", at the moment of the check; nothing keeps it so afterwards. The
// unavailable answers also wake the repository's supervisor, so it re-checks
// now instead of after its wait.
//
// Failures (ApiError):
//   unknown slug                "no such repo '{slug}'"                        404
//   still Starting after wait   "still opening this repository"                busy, 503
//   Unavailable                 its reason                                     503
//   no ".git" in the checkout   "repository checkout is unavailable at {path}" 503
//   checkout outside its source repos::checkout_outside_source's reason       503
//
// The ".git" check runs on the blocking pool the first time; a checkout found
// good is remembered (remembered_checkouts) until an entry on the way to its
// ".git" changes, and is not checked again meanwhile.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"

namespace qm::os {
class StablePaths;
}

namespace qm::api {

inline constexpr std::chrono::seconds kStartingWait{10};

// 404 "no such repo '{slug}'" when the map has no such slug.
std::shared_ptr<state::RepoState> repo_by_slug(const state::AppState& state, const std::string& slug);

// The checkouts' ".git" entries resolve_repo found good, process-wide.
os::StablePaths& remembered_checkouts();

boost::asio::awaitable<std::shared_ptr<state::RepoState>> resolve_repo(
    const state::AppState& state, std::string slug,
    std::chrono::steady_clock::duration starting_wait = kStartingWait);

// resolve_repo, then refuses with ApiError::Busy carrying the operation's label
// ("Rebase in progress") while a git operation is in progress in the checkout.
// For operations that must not act on a half-finished checkout.
boost::asio::awaitable<std::shared_ptr<state::RepoState>> run_repo_blocking(
    const state::AppState& state, std::string slug,
    std::chrono::steady_clock::duration starting_wait = kStartingWait);

}  // namespace qm::api
