/*
 * Answers the two commit reads: a handler resolves the slug to a repository, runs one git job away
 * from its own coroutine and writes the result as JSON. The jobs are handed copies of the
 * repository fields they need, taken before they start. A refused id or an exception out of a job
 * ends the handler before a reply is built.
 */
#include "api/branches/branch_commits.h"

#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/object_id.h"
#include "branches/commit_list.h"
#include "http/json_fields.h"
#include "api/diff_json.h"
#include "http/responses.h"

namespace qm::api::branches {

using json_fields::JsonObject;

boost::asio::awaitable<http::HttpResponse> list_commits(std::shared_ptr<state::AppState> state,
                                                  std::string slug, CommitsQuery query) {
  // The optional limit becomes a plain number here, so the job has no absent case to handle.
  const std::uint32_t limit = qm::branches::effective_limit(query.limit);
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // The default branch is read now and travels by value, so one name serves the whole job even if
  // the repository's setting changes while it runs.
  auto job = [db = state->db, path = repo->path, id = repo->id,
              default_branch = repo->default_branch(), branch = std::move(query.branch), limit] {
    return qm::branches::list_commits_job(db, path, id, default_branch, branch, limit);
  };
  const qm::branches::CommitList list = co_await run_blocking(std::move(job));
  co_return http::json_object_response([&](JsonObject& obj) {
    diff_json::write_commits_field(obj, list.commits);
    json_fields::write_str_field(obj, "merge_base", list.merge_base);
    json_fields::write_str_field(obj, "mode", list.mode);
    json_fields::write_bool_field(obj, "truncated", list.truncated);
  });
}

boost::asio::awaitable<http::HttpResponse> get_commit(std::shared_ptr<state::AppState> state,
                                                std::string slug, CommitQuery query) {
  // Comes first because it needs neither the repository nor a blocking job; a value such as "main"
  // gets no further than this line.
  if (!base::is_object_id_or_abbreviation(query.sha))
    throw ApiError::bad_request("commit must be a hexadecimal object ID");
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  auto job = [path = repo->path, sha = std::move(query.sha)] {
    return qm::branches::get_commit_job(path, sha);
  };
  const git::CommitInfo commit = co_await run_blocking(std::move(job));
  co_return http::json_record_response([&](std::string& out) { diff_json::write_commit(out, commit); });
}

}  // namespace qm::api::branches
