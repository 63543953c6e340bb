/*
 * Serves the request that sets or clears a repository's default-branch override. The handler runs
 * one blocking job after another: git confirms the wanted branch, the database stores it, and git
 * guesses a default when the override is cleared. A failed check or write throws before the
 * running RepoState is touched or any event goes out. Memory follows the database and the events
 * follow memory, so a listener that asks again finds the new value.
 */
#include "api/repos/repos_default_branch.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/whitespace.h"
#include "events/events.h"
#include "git/branches.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "sqlite/transaction.h"
#include "store/repo_queries.h"

namespace qm::api::repos {

bool branch_exists_job(const std::filesystem::path& checkout, const std::string& branch) {
  return git::branch_exists(checkout, branch);
}

std::string default_branch_job(const std::filesystem::path& checkout) {
  return git::default_branch_guess(checkout);
}

void set_default_branch_job(const store::MainDb& db, const std::string& slug,
                            const std::optional<std::string>& branch, std::int64_t repo_id,
                            bool clear_bases) {
  auto conn = db.conn();
  sqlite::Transaction tx(*conn, sqlite::Transaction::Kind::Deferred);
  store::repo_set_default_branch_override(*conn, slug, branch);
  // The override is keyed by slug and the stored bases by the row's id, so both arguments must
  // name the same repository.
  if (clear_bases) store::branch_bases_delete(*conn, repo_id);
  tx.commit();
}

boost::asio::awaitable<http::HttpResponse> set_default_branch(std::shared_ptr<state::AppState> state,
                                                        std::string slug, SetDefaultBranch body) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, slug);
  std::optional<std::string> branch;
  if (body.branch) {
    // A blank name counts as none: "  main " becomes "main", while "   " leaves branch unset and
    // so clears the override.
    std::string trimmed(base::trim_unicode_whitespace(*body.branch));
    if (!trimmed.empty()) branch = std::move(trimmed);
  }
  if (branch) {
    auto check = [path = repo->path, name = *branch] { return branch_exists_job(path, name); };
    const bool exists = co_await run_blocking(std::move(check));
    if (!exists) throw ApiError::bad_request("no such branch '" + *branch + "'");
  }
  // branch is copied, not moved, because the code below still reads it.
  auto store = [db = state->db, slug, branch, id = repo->id, clear = body.clear_branch_bases] {
    set_default_branch_job(db, slug, branch, id, clear);
  };
  co_await run_blocking(std::move(store));

  // With an override the detected branch would go unused, so git is not asked.
  std::string effective;
  if (branch) {
    effective = *branch;
  } else {
    auto detect = [path = repo->path] { return default_branch_job(path); };
    effective = co_await run_blocking(std::move(detect));
  }
  // No co_await stands between these two calls, so the handler is not suspended with only one of
  // them done.
  repo->set_default_branch_override(branch);
  repo->set_default_branch(std::move(effective));

  state->events.send(events::ChangeEvent{events::ChangeEvent::ReposChanged{}});
  events::ChangeEvent::ComparisonBaseChanged bases{repo->slug, std::nullopt};
  state->events.send(events::ChangeEvent{std::move(bases)});

  // effective was moved from above, so the answer reads the value back from the RepoState.
  const std::string shown = repo->default_branch();
  const bool is_override = branch.has_value();
  co_return http::json_object_response([&](json_fields::JsonObject& obj) {
    json_fields::write_str_field(obj, "default_branch", shown);
    json_fields::write_bool_field(obj, "is_override", is_override);
  });
}

void default_branch_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api(boost::beast::http::verb::put, "/repos/{slug}/default-branch",
             [state](http::RequestContext& ctx) {
               return set_default_branch(state, ctx.param("slug"), ctx.json<SetDefaultBranch>());
             });
}

}  // namespace qm::api::repos
