/*
 * Deletes a branch in two blocking steps: one that refuses a branch the checkout is using, then
 * one that does the push and the deletion. Refusals that need just the repository record come
 * before both. They are exceptions, so reaching the second step means the earlier checks let the
 * branch through.
 */
#include "api/branches/branch_delete.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "branches/branch_delete.h"
#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::api::branches {

using json_fields::JsonObject;

boost::asio::awaitable<http::HttpResponse> delete_branch(std::shared_ptr<state::AppState> state,
                                                   std::string slug, DeleteBranch body) {
  const std::shared_ptr<state::RepoState> repo = co_await run_repo_blocking(*state, std::move(slug));
  if (repo->source_id != 1)
    throw ApiError::bad_request("branch deletion is unavailable for cached SSH repositories");
  if (body.branch == repo->default_branch())
    throw ApiError::bad_request("refusing to delete the default branch");
  // The name is copied, not moved, because the delete job below needs it again. The HEAD ref is
  // sampled from the snapshot here, before the job starts.
  auto checked_out = [checkout = repo->path, branch = body.branch,
                      sampled = repo->refs_snapshot()->head_ref] {
    qm::branches::refuse_checked_out(checkout, branch, sampled);
  };
  // The job returns nothing, so it can object just by throwing; it must finish before the deletion
  // is started.
  co_await run_blocking(std::move(checked_out));

  auto job = [db = state->db, id = repo->id, checkout = repo->path, branch = std::move(body.branch),
              push = body.push] {
    return qm::branches::delete_branch_job(db, id, checkout, branch, push);
  };
  const qm::branches::DeleteOutcome outcome = co_await run_blocking(std::move(job));
  co_return http::json_object_response([&](JsonObject& obj) {
    // Constant, since failures leave as exceptions and never get this far.
    json_fields::write_bool_field(obj, "ok", true);
    json_fields::write_bool_field(obj, "pushed", outcome.pushed);
    json_fields::write_opt_str_field(obj, "remote", outcome.remote);
  });
}

void branch_delete_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::post, "/r/{slug}/branch/delete", [state](http::RequestContext& ctx) {
    return delete_branch(state, ctx.param("slug"), ctx.json<DeleteBranch>());
  });
}

}  // namespace qm::api::branches
