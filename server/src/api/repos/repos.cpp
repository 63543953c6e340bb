/*
 * Answers the repository list, detail, worktree and browse routes. A handler takes what it needs
 * from the shared state, sends database, file or git work through run_blocking, and writes its
 * JSON once the result is back. Routes under a slug start with resolve_repo, so an unknown or
 * unavailable repository ends the request before their own job is made. The job functions take
 * plain arguments instead of AppState, and the handlers hold the state by shared_ptr, which keeps
 * it alive across suspensions.
 */
#include "api/repos/repos.h"

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <unordered_set>
#include <utility>

#include "api/blocking.h"
#include "api/diff_json.h"
#include "api/repo_lookup.h"
#include "api/repos/repo_summaries.h"
#include "api/repos/repos_default_branch.h"
#include "api/repos/repos_last_commit.h"
#include "api/repos/repos_registry.h"
#include "api/sources/sources.h"
#include "base/api_error.h"
#include "base/orderings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "git/location.h"
#include "git/refs.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "repos/checkout.h"
#include "repos/paths.h"
#include "store/repo_queries.h"

namespace qm::api::repos {

namespace {

using json_fields::JsonObject;

// Stable, by the Unicode lower-cased display name compared as bytes; each name
// is lower-cased once.
void sort_by_name(std::vector<RepoSummary>& summaries) {
  if (summaries.size() < 2) return;
  std::vector<std::pair<std::string, RepoSummary>> keyed;
  keyed.reserve(summaries.size());
  for (RepoSummary& s : summaries) {
    // The key is made first because the next statement moves the summary, and its name with it,
    // into the pair.
    std::string key = ordering::unicode_lowercase(s.name);
    keyed.emplace_back(std::move(key), std::move(s));
  }
  // Names with equal keys, such as "Api" and "api", keep the order they came in. Digits compare as
  // bytes, so "repo10" comes before "repo2".
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) summaries[i] = std::move(keyed[i].second);
}

void write_index_limits(JsonObject& obj, const Config& config) {
  json_fields::write_object_field(obj, "index_limits", [&](JsonObject& limits) {
    // The limits are written even when indexing is disabled, so a reader must look at "enabled"
    // before relying on them.
    json_fields::write_bool_field(limits, "enabled", config.index_enabled);
    json_fields::write_usize_field(limits, "max_files", config.index_max_files);
    json_fields::write_u64_field(limits, "budget_bytes", config.index_budget_bytes);
    json_fields::write_u64_field(limits, "max_file_bytes", config.index_max_file_bytes);
  });
}

void write_worktree(std::string& out, const git::WorktreeEntry& w) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "path", w.path);
  json_fields::write_str_field(obj, "head", w.head);
  json_fields::write_opt_str_field(obj, "branch", w.branch);
  json_fields::write_bool_field(obj, "is_main", w.is_main);
  json_fields::write_bool_field(obj, "prunable", w.prunable);
  json_fields::write_bool_field(obj, "locked", w.locked);
  json_fields::write_opt_str_field(obj, "rel_path", w.rel_path);
  json_fields::write_opt_str_field(obj, "watched_as", w.watched_as);
  json_fields::write_bool_field(obj, "readable", w.readable);
  json_fields::end_object(obj);
}

// The text after the last "/" (all of it when there is none).
std::string_view last_segment(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  // "team/core" has its slash at 4 and gives "core". A text that ends in "/" gives an empty name:
  // the start then equals the length, which substr allows.
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

// Writes the brackets and commas itself, so `write_item` must append exactly one JSON value per
// call. An empty range gives "[]".
template <class Range, class WriteItem>
http::HttpResponse json_array_response(const Range& items, WriteItem write_item) {
  return http::json_record_response([&](std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out.push_back(',');
      first = false;
      write_item(out, item);
    }
    out.push_back(']');
  });
}

}  // namespace

store::Repo load_repo_job(const store::MainDb& db, const std::string& slug) {
  auto conn = db.conn();
  auto repo = store::repo_by_slug(*conn, slug);
  // A slug can be in the shared map while its row is gone from the database. That is a 404 too,
  // with a text that differs from the one repo_by_slug gives for a slug missing from the map.
  if (!repo) throw ApiError::not_found("repo disappeared");
  return std::move(*repo);
}

bool has_git_dir_job(const std::filesystem::path& checkout) {
  return qm::repos::has_git_dir(checkout);
}

// Finds the operation the same way as run_repo_blocking, but hands it back to be shown in the
// reply instead of refusing the request. The path callback refers to `config`, which must
// therefore live until the call returns.
std::optional<git::GitOperation> repo_info_job(const Config& config,
                                               const std::filesystem::path& checkout) {
  auto to_local = [&config](const std::filesystem::path& p) {
    return qm::repos::to_local_path(config, p);
  };
  return git::in_progress_operation(
      git::location_for_checkout(to_local, checkout, config.remote_cache_root));
}

std::vector<git::WorktreeEntry> worktrees_job(const std::filesystem::path& checkout,
                                              const Config& config,
                                              const qm::repos::SlugByCheckout& slugs) {
  return qm::repos::describe_worktrees(config, checkout, slugs);
}

std::vector<qm::repos::BrowseFound> browse_job(const Config& config) {
  return qm::repos::browse_code_root(config);
}

boost::asio::awaitable<http::HttpResponse> list_repos(std::shared_ptr<state::AppState> state) {
  // The summaries are copied before the suspension and the sources are read during it, so the two
  // lists can differ by a change made in between.
  std::vector<RepoSummary> summaries = repo_summaries(*state);
  sort_by_name(summaries);
  auto job = [db = state->db] { return sources::list_sources_job(db); };
  const std::vector<store::Source> sources = co_await run_blocking(std::move(job));
  const Config& config = *state->config;
  co_return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_array_field(obj, "repos", summaries, write_repo_summary);
    json_fields::write_str_field(obj, "code_root", qm::repos::display_code_root(config));
    json_fields::write_array_field(obj, "sources", sources, sources::write_source);
    json_fields::write_str_field(obj, "version", base::kVersion);
    write_index_limits(obj, config);
  });
}

boost::asio::awaitable<http::HttpResponse> repo_info(std::shared_ptr<state::AppState> state,
                                               std::string slug) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // One snapshot supplies both "head" and "current_branch", so the two agree even if the refs move
  // while the job runs. The default branch is read after the job and may be newer than that
  // snapshot.
  const std::shared_ptr<const git::RefsSnapshot> refs = repo->refs_snapshot();
  auto job = [config = state->config, path = repo->path] { return repo_info_job(*config, path); };
  const std::optional<git::GitOperation> operation = co_await run_blocking(std::move(job));
  const std::string default_branch = repo->default_branch();
  const std::optional<std::string> current_branch = git::strip_heads_prefix(*refs);
  co_return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_str_field(obj, "slug", repo->slug);
    json_fields::write_str_field(obj, "name", repo->name);
    json_fields::write_str_field(obj, "rel_path", repo->rel_path);
    json_fields::write_str_field(obj, "default_branch", default_branch);
    json_fields::write_opt_str_field(obj, "current_branch", current_branch);
    json_fields::write_str_field(obj, "head", refs->head);
    diff_json::write_operation_field(obj, operation);
  });
}

boost::asio::awaitable<http::HttpResponse> worktrees(std::shared_ptr<state::AppState> state,
                                               std::string slug) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  qm::repos::SlugByCheckout slugs;
  // The slugs are gathered here, before the job, so that the blocking work gets a map of its own
  // and does not touch the shared one.
  state->repos.for_each([&slugs](const std::string&, const std::shared_ptr<state::RepoState>& r) {
    slugs.emplace(base::lossy_utf8(r->path.native()), r->slug);
  });
  auto job = [config = state->config, path = repo->path, slugs = std::move(slugs)] {
    return worktrees_job(path, *config, slugs);
  };
  const std::vector<git::WorktreeEntry> list = co_await run_blocking(std::move(job));
  co_return json_array_response(list, write_worktree);
}

boost::asio::awaitable<http::HttpResponse> browse(std::shared_ptr<state::AppState> state) {
  std::unordered_set<std::string> watched;
  state->repos.for_each([&watched](const std::string&, const std::shared_ptr<state::RepoState>& r) {
    // A rel_path counts as watched only under source 1. If "app" is watched under source 2 alone,
    // a found "app" is reported with "watched" false.
    if (r->source_id == 1) watched.insert(r->rel_path);
  });
  auto job = [config = state->config] { return browse_job(*config); };
  const std::vector<qm::repos::BrowseFound> found = co_await run_blocking(std::move(job));
  // The watched set dates from before the scan, so a repository added while the scan ran still
  // shows as not watched.
  co_return json_array_response(
      found, [&watched](std::string& out, const qm::repos::BrowseFound& f) {
        JsonObject obj = json_fields::begin_object(out);
        json_fields::write_str_field(obj, "rel_path", f.rel_path);
        json_fields::write_str_field(obj, "name", last_segment(f.rel_path));
        json_fields::write_bool_field(obj, "watched", watched.contains(f.rel_path));
        json_fields::write_opt_str_field(obj, "worktree_of", f.worktree_of);
        json_fields::write_opt_str_field(obj, "branch", f.branch);
        json_fields::end_object(obj);
      });
}

// Each handler lambda keeps its own shared_ptr, so the state lives as long as the router holds the
// routes. The slug is passed to the coroutines by value, which leaves them independent of the
// request context after the call. The last three calls add further routes to the same router with
// the same state.
void repo_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::get, "/repos", [state](http::RequestContext&) { return list_repos(state); });
  router.api(verb::get, "/repos/browse", [state](http::RequestContext&) { return browse(state); });
  router.api(verb::get, "/r/{slug}",
             [state](http::RequestContext& ctx) { return repo_info(state, ctx.param("slug")); });
  router.api(verb::get, "/r/{slug}/worktrees",
             [state](http::RequestContext& ctx) { return worktrees(state, ctx.param("slug")); });
  registry_routes(router, state);
  default_branch_routes(router, state);
  last_commit_routes(router, state);
}

}  // namespace qm::api::repos
