/*
 * Answers two read requests: the commits of a branch, and one commit by its object ID. Both
 * handlers resolve the slug to a repo, move what the work needs into a job, await it on the
 * blocking pool and write the result as JSON through one shared commit writer.
 */
#include "api/branch_commits.h"

#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "branches/commit_list.h"
#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::api::branches {

using json_fields::JsonObject;

// Used for the elements of the list and for the single commit, so a field added or renamed here
// changes both replies.
void write_commit_info(std::string& out, const git::CommitInfo& commit) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "sha", commit.sha);
  json_fields::write_str_field(obj, "short", commit.short_id);
  json_fields::write_str_field(obj, "author", commit.author);
  json_fields::write_str_field(obj, "date", commit.date);
  json_fields::write_str_field(obj, "subject", commit.subject);
  json_fields::write_str_field(obj, "body", commit.body);
  json_fields::write_i64_field(obj, "adds", commit.adds);
  json_fields::write_i64_field(obj, "dels", commit.dels);
  json_fields::write_str_list_field(obj, "parents", commit.parents);
  json_fields::write_bool_field(obj, "via_merge", commit.via_merge);
  json_fields::end_object(obj);
}

boost::asio::awaitable<HttpResponse> list_commits(std::shared_ptr<app::AppState> state,
                                                  std::string slug, CommitsQuery query) {
  const std::uint32_t limit = qm::branches::effective_limit(query.limit);
  const std::shared_ptr<app::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // Captures by value, because the job may still be running after the handler has stopped waiting.
  // The default branch is read here, so the job works with its value at hand-over.
  auto job = [db = state->db, path = repo->path, id = repo->id,
              default_branch = repo->default_branch(), branch = std::move(query.branch), limit] {
    return qm::branches::list_commits_job(db, path, id, default_branch, branch, limit);
  };
  const qm::branches::CommitList list = co_await run_blocking(std::move(job));
  co_return json_object_response([&](JsonObject& obj) {
    json_fields::write_array_field(obj, "commits", list.commits, write_commit_info);
    json_fields::write_str_field(obj, "merge_base", list.merge_base);
    json_fields::write_str_field(obj, "mode", list.mode);
    json_fields::write_bool_field(obj, "truncated", list.truncated);
  });
}

boost::asio::awaitable<HttpResponse> get_commit(std::shared_ptr<app::AppState> state,
                                                std::string slug, CommitQuery query) {
  // Checked before the repo lookup: text that fails is answered as a bad request, and neither the
  // lookup nor the git job runs for it.
  if (!qm::branches::is_commit_id_text(query.sha))
    throw ApiError::bad_request("commit must be a hexadecimal object ID");
  const std::shared_ptr<app::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // Unlike the list job, this one takes no database handle; the path and the ID are all it is
  // given.
  auto job = [path = repo->path, sha = std::move(query.sha)] {
    return qm::branches::get_commit_job(path, sha);
  };
  const git::CommitInfo commit = co_await run_blocking(std::move(job));
  co_return json_record_response([&](std::string& out) { write_commit_info(out, commit); });
}

}  // namespace qm::api::branches
