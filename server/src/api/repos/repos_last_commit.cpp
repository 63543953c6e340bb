/*
 * Answers which commit last changed one file. The handler checks path and rev itself, then hands
 * one blocking job everything it needs; that job finds the worktree's location and asks git there.
 * Bad input thus costs no git query, and a git failure surfaces as 503 while "no commit" stays an
 * ordinary null.
 */
#include "api/repos/repos_last_commit.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/object_id.h"
#include "git/command.h"
#include "git/location.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "repos/last_commit.h"
#include "repos/paths.h"

namespace qm::api::repos {

std::optional<std::string> last_commit_job(const state::RepoState& repo, const Config& config,
                                           const std::string& worktree,
                                           const std::optional<std::string>& rev,
                                           const std::string& path) {
  auto to_local = [&config](const std::filesystem::path& p) {
    return qm::repos::to_local_path(config, p);
  };
  const std::filesystem::path source_root = qm::repos::local_path(config, repo.source_id, "");
  const git::RepoLocation location =
      git::repo_location(to_local, repo.path, source_root, worktree, config.remote_cache_root);
  // Only the git query stands inside the try: an ApiError from repo_location, such as the 404 for
  // an unknown worktree, passes through unchanged.
  try {
    return qm::repos::last_commit(location, rev, path);
  } catch (const git::GitError& e) {
    throw ApiError::unavailable(e.what());
  }
}

boost::asio::awaitable<http::HttpResponse> file_last_commit(std::shared_ptr<state::AppState> state,
                                                      std::string slug, LastCommitQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  if (!qm::repos::is_repo_file_path(query.path)) {
    throw ApiError::bad_request("path must be a relative repository file path");
  }
  std::optional<std::string> rev = std::move(query.rev);
  // Has to come before the next test, which accepts object ids only, so that "?rev=" works like no
  // rev at all.
  if (rev && rev->empty()) rev.reset();
  if (rev && !base::is_object_id_or_abbreviation(*rev)) {
    throw ApiError::bad_request("rev must be a resolved object id");
  }
  // The job shares ownership of repo and holds its own config pointer and strings, so the
  // references last_commit_job takes stay valid while it runs on the pool.
  auto job = [repo, config = state->config, worktree = query.worktree.value_or(""),
              rev = std::move(rev), path = std::move(query.path)] {
    return last_commit_job(*repo, *config, worktree, rev, path);
  };
  const std::optional<std::string> commit = co_await run_blocking(std::move(job));
  co_return http::json_object_response([&commit](json_fields::JsonObject& obj) {
    json_fields::write_opt_str_field(obj, "commit", commit);
  });
}

void last_commit_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api(boost::beast::http::verb::get, "/r/{slug}/file/last-commit",
             [state](http::RequestContext& ctx) {
               return file_last_commit(state, ctx.param("slug"), ctx.query<LastCommitQuery>());
             });
}

}  // namespace qm::api::repos
