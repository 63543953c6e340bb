/*
 * Builds the branch panel's list, serves the comparison bases and mounts the panel's routes on the
 * router. The list is put together from three sources: the refs and the operation in progress, the
 * stored notes, and the branch rows, which come from a memo when the refs and the default branch
 * still match. The base handlers are one database job each, and a successful write is followed by
 * an event. Handlers take their arguments by value, so these stay valid while the coroutine is
 * suspended.
 */
#include "api/branches/branches.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/branches/branch_delete.h"
#include "api/branch_sections/branch_sections.h"
#include "api/branches/branch_commits.h"
#include "api/branches/branch_notes.h"
#include "api/diff_json.h"
#include "api/repo_lookup.h"
#include "branches/branch_list.h"
#include "branches/comparison_base.h"
#include "events/events.h"
#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::api::branches {

using json_fields::JsonObject;

// Has the shape write_array_field wants for a row: it appends one complete object to the text it
// is given, so the list can pass it by name.
void write_branch_info(std::string& out, const git::BranchInfo& branch) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "name", branch.name);
  json_fields::write_str_field(obj, "sha", branch.sha);
  json_fields::write_str_field(obj, "short", branch.short_id);
  json_fields::write_str_field(obj, "subject", branch.subject);
  json_fields::write_str_field(obj, "author", branch.author);
  json_fields::write_str_field(obj, "date", branch.date);
  json_fields::write_u32_field(obj, "ahead", branch.ahead);
  json_fields::write_u32_field(obj, "behind", branch.behind);
  // The two upstream fields are tested separately, so a row can carry the name without the id.
  if (branch.upstream) json_fields::write_str_field(obj, "upstream", *branch.upstream);
  if (branch.upstream_sha) json_fields::write_str_field(obj, "upstream_sha", *branch.upstream_sha);
  json_fields::write_bool_field(obj, "is_base", branch.is_base);
  json_fields::write_bool_field(obj, "is_current", branch.is_current);
  json_fields::end_object(obj);
}

// Shared by the read and the write, so a client handles both answers alike.
http::HttpResponse base_json_response(const std::optional<std::string>& base) {
  return http::json_object_response(
      [&](JsonObject& obj) { json_fields::write_opt_str_field(obj, "base", base); });
}

// The order matters: the refs are settled first, because the current branch, the memo lookup, the
// listing and the reply's HEAD are all taken from that one snapshot. Reading the refs again
// halfway could pair the rows of one moment with the HEAD of another.
boost::asio::awaitable<http::HttpResponse> list_branches(std::shared_ptr<state::AppState> state,
                                                   std::string slug) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // Kept as a copy for the whole request, so the lookup, the listing and the reply name the same
  // default branch even if the setting changes between two awaits.
  const std::string default_branch = repo->default_branch();

  auto context_job = [config = state->config, repo] {
    return qm::branches::list_context_job(*config, *repo);
  };
  // Not const, because its refs are moved out just below; its operation stays in place and is
  // written into the reply at the end.
  qm::branches::ListContext context = co_await run_blocking(std::move(context_job));
  // The job may come back without refs; the snapshot the repository already holds then stands in,
  // so the code below always works from one refs object.
  const std::shared_ptr<const git::RefsSnapshot> refs =
      context.refs ? std::move(context.refs) : repo->refs_snapshot();
  // Empty when the snapshot yields no branch name for HEAD, in which case the reply carries a null
  // "current_branch".
  const std::optional<std::string> current = git::strip_heads_prefix(*refs);
  const bool is_override = repo->default_branch_override().has_value();

  // The stored notes are read on each request and are not part of the memo, so a changed
  // description or base shows up even when the rows are reused.
  auto metadata_job = [db = state->db, id = repo->id] {
    return qm::branches::branch_metadata_job(db, id);
  };
  const qm::branches::BranchMetadata meta = co_await run_blocking(std::move(metadata_job));

  // Keyed by the refs and the default branch together: the same refs with another default branch
  // must miss, because "is_base" and the counts are part of the remembered rows.
  std::shared_ptr<const state::BranchList> list = repo->branch_memo.lookup(*refs, default_branch);
  if (!list) {
    // Runs on a miss alone. It gets the very refs and default branch the lookup failed on, so its
    // rows belong to the same state as the rest of the reply.
    auto listing_job = [repo, default_branch, refs, current] {
      return qm::branches::list_branches_job(*repo, default_branch, refs, current);
    };
    list = co_await run_blocking(std::move(listing_job));
  }

  co_return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_array_field(obj, "branches", list->branches, write_branch_info);
    json_fields::write_str_field(obj, "default_branch", default_branch);
    json_fields::write_bool_field(obj, "default_branch_is_override", is_override);
    json_fields::write_opt_str_field(obj, "current_branch", current);
    json_fields::write_str_field(obj, "head", refs->head);
    json_fields::write_str_list_field(obj, "described_branches", meta.described_branches);
    // An object keyed by branch name, not an array: a branch "topic" touched at 1700 becomes
    // "topic": 1700. Branches without an entry are simply missing.
    json_fields::write_object_field(obj, "branch_activity", [&](JsonObject& map) {
      for (const auto& [branch, touched_at] : meta.branch_activity)
        json_fields::write_i64_field(map, branch, touched_at);
    });
    diff_json::write_operation_field(obj, context.operation);
    json_fields::write_object_field(obj, "branch_bases", [&](JsonObject& map) {
      for (const auto& [branch, base] : meta.branch_bases)
        json_fields::write_str_field(map, branch, base);
    });
  });
}

boost::asio::awaitable<http::HttpResponse> get_branch_base(std::shared_ptr<state::AppState> state,
                                                     std::string slug, BranchQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  auto job = [db = state->db, id = repo->id, branch = std::move(query.branch)] {
    return qm::branches::get_branch_base_job(db, id, branch);
  };
  const std::optional<std::string> base = co_await run_blocking(std::move(job));
  co_return base_json_response(base);
}

// Answers with what the job returned, not with the text from the body, so the client sees the
// stored form.
boost::asio::awaitable<http::HttpResponse> set_branch_base(std::shared_ptr<state::AppState> state,
                                                     std::string slug, SetBranchBase body) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // Branch and base are copied; the branch is needed once more for the event after the job.
  auto job = [db = state->db, path = repo->path, id = repo->id, branch = body.branch,
              base = body.base] {
    return qm::branches::set_branch_base_job(db, path, id, branch, base);
  };
  const std::optional<std::string> stored = co_await run_blocking(std::move(job));
  // Sent after the job has succeeded: an exception from the await skips it, so listeners are not
  // told of a write that failed. The stored value is not compared with the former one, so setting
  // the same base twice announces twice.
  events::ChangeEvent::ComparisonBaseChanged changed{repo->slug, std::move(body.branch)};
  state->events.send(events::ChangeEvent{std::move(changed)});
  co_return base_json_response(stored);
}

// The lambdas hold the shared state, which keeps it alive as long as the routes. Query and body
// are parsed before the handler is called, so a malformed request never reaches it.
void branch_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::get, "/r/{slug}/branches",
             [state](http::RequestContext& ctx) { return list_branches(state, ctx.param("slug")); });
  router.api(verb::get, "/r/{slug}/commits", [state](http::RequestContext& ctx) {
    return list_commits(state, ctx.param("slug"), ctx.query<CommitsQuery>());
  });
  router.api(verb::get, "/r/{slug}/commit", [state](http::RequestContext& ctx) {
    return get_commit(state, ctx.param("slug"), ctx.query<CommitQuery>());
  });
  router.api(verb::get, "/r/{slug}/branch-base", [state](http::RequestContext& ctx) {
    return get_branch_base(state, ctx.param("slug"), ctx.query<BranchQuery>());
  });
  router.api(verb::put, "/r/{slug}/branch-base", [state](http::RequestContext& ctx) {
    return set_branch_base(state, ctx.param("slug"), ctx.json<SetBranchBase>());
  });
  router.api(verb::get, "/r/{slug}/branch-description", [state](http::RequestContext& ctx) {
    // Reuses the query of the base route and passes on just the name, since both need the same
    // required "branch".
    return get_branch_description(state, ctx.param("slug"), ctx.query<BranchQuery>().branch);
  });
  router.api(verb::put, "/r/{slug}/branch-description", [state](http::RequestContext& ctx) {
    return set_branch_description(state, ctx.param("slug"), ctx.json<SetBranchDescription>());
  });
  router.api(verb::get, "/r/{slug}/working/stat", [state](http::RequestContext& ctx) {
    return working_stat(state, ctx.param("slug"), ctx.query<WorktreeQuery>());
  });
  // Deletion and sections register their own paths; leaving out either call would drop those
  // routes, as nothing else here mounts them.
  branch_delete_routes(router, state);
  branch_sections::branch_section_routes(router, state);
}

}  // namespace qm::api::branches
