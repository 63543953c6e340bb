/*
 * Serves the uncommitted-work badge and the branch descriptions. The badge is the costly one: it
 * is looked up in the repository's memo under a key sampled for the request, and computed under a
 * per-repository lock on a miss. The descriptions are one database job each, and both their
 * handlers answer through the same writer.
 */
#include "api/branches/branch_notes.h"

#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "branches/descriptions.h"
#include "branches/working_stat.h"
#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::api::branches {

using json_fields::JsonObject;

namespace {

// Shared by the two memo hits and the fresh computation, so a client can't tell from the shape
// which one answered.
http::HttpResponse stat_response(const git::WorkingStat& stat) {
  return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_u32_field(obj, "adds", stat.adds);
    json_fields::write_u32_field(obj, "dels", stat.dels);
    json_fields::write_u32_field(obj, "files_changed", stat.files_changed);
    json_fields::write_bool_field(obj, "partial", stat.partial);
    json_fields::write_opt_i64_field(obj, "touched_at", stat.touched_at);
  });
}

}  // namespace

http::HttpResponse description_json_response(const std::optional<store::BranchDescription>& description) {
  return http::json_object_response([&](JsonObject& obj) {
    // The early return keeps the accesses below away from an empty optional.
    if (!description) {
      json_fields::write_null_field(obj, "description");
      return;
    }
    json_fields::write_object_field(obj, "description", [&](JsonObject& d) {
      json_fields::write_str_field(d, "body", description->body);
      json_fields::write_str_field(d, "author", description->author);
      json_fields::write_str_field(d, "updated_at", description->updated_at);
    });
  });
}

boost::asio::awaitable<http::HttpResponse> working_stat(std::shared_ptr<state::AppState> state,
                                                  std::string slug, WorktreeQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // The worktree is copied here because the key takes the query's string further down.
  auto locate = [config = state->config, repo, worktree = query.worktree] {
    return qm::branches::worktree_location_job(*config, *repo, worktree);
  };
  const git::RepoLocation location = co_await run_blocking(std::move(locate));

  // For a linked worktree, or while the index is not live, the generation keeps its default, so
  // index changes don't alter the key and the fingerprint is what tells one state from another.
  qm::branches::StatKey key;
  key.worktree = std::move(query.worktree);
  // The main checkout follows the index only while the indexer keeps up with
  // it; otherwise an edit would show only after the next commit.
  if (key.worktree.empty() && repo->index_live.load()) key.generation = repo->generation.load();
  // Taken anew for each request, before the memo is asked: if HEAD has moved since the last
  // request, the new fingerprint no longer matches the remembered one and the lookup misses.
  auto fingerprint = [location] { return qm::branches::head_fingerprint_job(location); };
  key.fingerprint = co_await run_blocking(std::move(fingerprint));

  if (auto hit = repo->stat_memo.lookup(key.worktree, key.generation, key.fingerprint))
    co_return stat_response(*hit);
  // Held until the coroutine ends, so across the computation too. One lock serves the whole
  // repository, so misses for different worktrees also wait for each other.
  runtime::PermitLock::Guard guard = co_await repo->stat_lock.lock();
  // Asked again because another request may have filled the memo during the wait: if two requests
  // miss together, the second gets the lock after the first has finished and can answer from its
  // result instead of repeating the git work.
  if (auto hit = repo->stat_memo.lookup(key.worktree, key.generation, key.fingerprint))
    co_return stat_response(*hit);
  auto compute = [state, repo, location, key] {
    return qm::branches::working_stat_job(*state, *repo, location, key);
  };
  const git::WorkingStat stat = co_await run_blocking(std::move(compute));
  co_return stat_response(stat);
}

boost::asio::awaitable<http::HttpResponse> get_branch_description(std::shared_ptr<state::AppState> state,
                                                            std::string slug, std::string branch) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  auto job = [db = state->db, id = repo->id, branch = std::move(branch)] {
    return qm::branches::get_branch_description_job(db, id, branch);
  };
  const std::optional<store::BranchDescription> description = co_await run_blocking(std::move(job));
  co_return description_json_response(description);
}

boost::asio::awaitable<http::HttpResponse> set_branch_description(std::shared_ptr<state::AppState> state,
                                                            std::string slug,
                                                            SetBranchDescription body) {
  const std::shared_ptr<state::RepoState> repo = co_await run_repo_blocking(*state, std::move(slug));
  // The whole state is captured, not just its database, because the job also needs the event
  // channel; the shared pointers keep both state and repository alive while it runs.
  auto job = [state, repo, body = std::move(body)] {
    return qm::branches::set_branch_description_job(state->db, state->events, repo->slug, repo->id,
                                                    body.branch, body.body, body.author);
  };
  const std::optional<store::BranchDescription> description = co_await run_blocking(std::move(job));
  co_return description_json_response(description);
}

}  // namespace qm::api::branches
