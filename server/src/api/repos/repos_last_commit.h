#pragma once
// GET /api/r/{slug}/file/last-commit?path=...[&rev=...][&worktree=...]: the
// short id of the commit that last changed one file of the repository's
// checkout or of one of its worktrees, seen from `rev` when given;
// {"commit": null} when git finds none.
//
// Refusals before any git runs: "path must be a relative repository file path"
// and "rev must be a resolved object id" (400); a worktree key naming no folder
// inside the source's root, 404. A git run that gave no answer (could not
// start, time limit) is 503 with the runner's text, never a null commit.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "config/config.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"

namespace qm::api::repos {

struct LastCommitQuery {
  std::string path;
  std::optional<std::string> rev;       // empty counts as absent
  std::optional<std::string> worktree;  // absent or empty: the repository's own checkout
  static LastCommitQuery from_query(http::QueryReader& q) {
    std::string path = q.required_name("path", http::NameKind::FilePath);
    std::optional<std::string> rev = q.optional_name("rev", http::NameKind::ObjectId);
    return {std::move(path), std::move(rev), q.optional_name("worktree", http::NameKind::Worktree)};
  }
};

// The blocking job: the worktree's location (git::repo_location), then
// qm::repos::last_commit under the bulk limiter.
std::optional<std::string> last_commit_job(const state::RepoState& repo, const Config& config,
                                           const std::string& worktree,
                                           const std::optional<std::string>& rev,
                                           const std::string& path);

boost::asio::awaitable<http::HttpResponse> file_last_commit(std::shared_ptr<state::AppState> state,
                                                      std::string slug, LastCommitQuery query);

void last_commit_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::repos
