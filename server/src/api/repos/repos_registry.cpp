/*
 * Adds, unwatches and renames repositories. Each change has two halves, the row in the database
 * and the entry in the watch registry, and a handler does them in that order while it holds
 * registry_lock, then announces the change. add_repo does its checks and the copying of a remote
 * folder before it takes the lock, so a slow source does not hold up the other requests. Blocking
 * jobs do the database and file work and report refusals by throwing, which ends the handler
 * before the steps that follow.
 */
#include "api/repos/repos_registry.h"

#include <boost/beast/http/verb.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "api/repos/repo_summaries.h"
#include "api/repos/repos.h"
#include "api/sources/sources.h"
#include "api/sources/sources_status.h"
#include "api/sources/sources_sync.h"
#include "base/api_error.h"
#include "base/path_containment.h"
#include "base/whitespace.h"
#include "events/events.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "remote/cache_paths.h"
#include "remote/rel_path.h"
#include "repos/paths.h"
#include "repos/slug_choice.h"
#include "sqlite/transaction.h"
#include "store/repo_queries.h"
#include "watch/registry.h"

namespace qm::api::repos {

namespace {

void announce_repos_changed(const state::AppState& state) {
  state.events.send(events::ChangeEvent{events::ChangeEvent::ReposChanged{}});
}

// Gives add_repo the display name: "team/app" becomes "app", and a path without a slash is used
// whole.
std::string last_component(const std::string& rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

// The slugs other than `keep` under which the row `repo_id` is watched: a
// folder re-added under a new slug must not go on being watched under its old
// one, or two supervisors, pollers and indexers would work on one checkout.
std::vector<std::string> other_slugs_of(const state::AppState& state, std::int64_t repo_id,
                                        const std::string& keep) {
  // Collected first and stopped by the caller after the walk, so the registry is not changed while
  // for_each goes through it.
  std::vector<std::string> slugs;
  state.repos.for_each([&](const std::string& slug, const std::shared_ptr<state::RepoState>& r) {
    if (r->id == repo_id && slug != keep) slugs.push_back(slug);
  });
  return slugs;
}

// An SSH source's repository is always copied afresh before its row is
// written. Without a copy a failed sync ends the add and leaves the source row
// as it was; over an older copy the failure is stored and the add goes on with
// that copy.
boost::asio::awaitable<void> refresh_remote_copy(std::shared_ptr<state::AppState> state,
                                                 const store::Source& source,
                                                 const std::string& rel_path) {
  // Only a copy the sync itself could have installed counts: through a link
  // (one a mirrored repository brought along) ".git" may be anyone's, and the
  // sync, which refuses such a place, would then leave the add on it.
  auto had_copy_job = [config = state->config, id = source.id, rel_path] {
    return remote::checkout_stays_in_cache(remote::source_folder(*config, id), rel_path) &&
           has_git_dir_job(qm::repos::local_path(*config, id, rel_path));
  };
  // Must be known before the sync runs: afterwards a checkout in the cache no longer tells whether
  // an older copy was there.
  const bool had_copy = co_await run_blocking(std::move(had_copy_job));
  auto sync = [state, source, rel_path] {
    return sources::sync_repo_job(*state, source, rel_path);
  };
  const remote::Outcome<std::filesystem::path> copied = co_await run_blocking(std::move(sync));
  if (const git::SourceFailure* failure = remote::failure_of(copied)) {
    if (!had_copy) {
      throw ApiError::unavailable("SSH source unavailable and no local cache exists: " +
                                  failure->message);
    }
    sources::StatusWrite write = co_await sources::sync_failure_status(source, rel_path, *failure);
    auto record = [db = state->db, write = std::move(write)] {
      sources::store_status_job(db, write);
    };
    co_await run_blocking(std::move(record));
  } else {
    auto record = [db = state->db, id = source.id, stale = source.stale] {
      sources::record_source_online_job(db, id, stale);
    };
    co_await run_blocking(std::move(record));
  }
  // Tells of the source's new status, before the repository's row is written. An add that then
  // fails on a slug conflict has therefore still sent this one event.
  announce_repos_changed(*state);
}

}  // namespace

std::filesystem::path local_checkout_job(const Config& config, const std::string& rel_path) {
  // Links are resolved before ".git" is looked for, so a link inside the root that leads to a
  // repository outside it is refused as escaping.
  auto path = base::canonical_path_within(config.code_root, rel_path);
  if (!path) throw ApiError::bad_request("path escapes the code root: " + rel_path);
  if (!has_git_dir_job(*path)) throw ApiError::bad_request(rel_path + " is not a git repo");
  return std::move(*path);
}

store::Repo upsert_repo_job(const store::MainDb& db, std::int64_t source_id, const std::string& rel_path,
                         const std::string& display_name, const std::string& source_label,
                         const std::optional<std::string>& requested_slug) {
  auto conn = db.conn();
  // The reads that choose the slug come before the write, so the lock is needed from BEGIN on; a
  // transaction that locks at its first write could find its reads overtaken by another add.
  sqlite::Transaction tx(*conn);
  const std::optional<store::Repo> existing = store::repo_by_folder(*conn, source_id, rel_path);
  qm::repos::SlugWanted wanted{requested_slug,
                               existing ? std::optional(existing->slug) : std::nullopt,
                               display_name, source_label};
  // The folder is passed along with the slug so that a slug held by this very folder does not
  // count as taken: adding it again under its own slug is no conflict.
  auto taken = [&](std::string_view slug) {
    return store::repo_slug_taken(*conn, slug, source_id, rel_path);
  };
  auto choice = qm::repos::choose_slug(wanted, taken);
  if (auto* in_use = std::get_if<qm::repos::SlugInUse>(&choice)) {
    throw ApiError::conflict("slug '" + in_use->slug + "' is already in use");
  }
  store::Repo row =
      store::upsert_repo(*conn, std::get<std::string>(choice), source_id, rel_path, display_name);
  tx.commit();
  return row;
}

// The guard lives across co_await, after which a coroutine may resume on another thread; a
// std::mutex, which the locking thread itself must unlock, would not do.
runtime::PermitLock& registry_lock() {
  static runtime::PermitLock lock;
  return lock;
}

void unwatch_job(const store::MainDb& db, const std::string& slug) {
  auto conn = db.conn();
  store::repo_set_inactive(*conn, slug);
}

// Reports nothing back: rename_repo loads the row afterwards, and that load throws NotFound when
// the slug has none.
void rename_job(const store::MainDb& db, const std::string& slug, const std::string& name) {
  auto conn = db.conn();
  store::repo_set_display_name(*conn, slug, name);
}

boost::asio::awaitable<http::HttpResponse> add_repo(std::shared_ptr<state::AppState> state, AddRepo body) {
  auto checked = remote::validate_rel_path(body.rel_path);
  if (auto* refused = std::get_if<remote::RelPathRefused>(&checked)) {
    throw ApiError::bad_request(refused->message);
  }
  const std::string rel_path = std::get<std::string>(std::move(checked));
  const std::int64_t source_id = body.source_id.value_or(1);
  const store::Source source = co_await sources::load_source(*state, source_id);

  if (source.kind == store::SourceKind::local) {
    auto check = [config = state->config, rel_path] {
      return local_checkout_job(*config, rel_path);
    };
    // The resolved path is dropped; the job is run for what it throws.
    co_await run_blocking(std::move(check));
  } else {
    auto holder = [db = state->db, source_id, rel_path] {
      auto conn = db.conn();
      return store::repo_holding(*conn, source_id, rel_path);
    };
    // Asked before the sync, so a folder inside another repository's copy is refused without any
    // copying.
    const std::optional<store::Repo> held = co_await run_blocking(std::move(holder));
    if (held) {
      throw ApiError::bad_request(rel_path + " lies inside the copy of repository '" +
                                  held->slug + "'");
    }
    co_await refresh_remote_copy(state, source, rel_path);
  }

  auto upsert = [db = state->db, source_id, rel_path, name = last_component(rel_path),
                 label = source.label, requested = std::move(body.slug)] {
    return upsert_repo_job(db, source_id, rel_path, name, label, requested);
  };
  // Taken only now and kept to the end of the handler, so that writing the row, stopping old slugs
  // and starting the new watch are one step to the other requests.
  const runtime::PermitLock::Guard held = co_await registry_lock().lock();
  const store::Repo row = co_await run_blocking(std::move(upsert));

  // If row 7 was watched as "app" and is added again as "web", this stops "app" before "web"
  // starts.
  for (const std::string& old_slug : other_slugs_of(*state, row.id, row.slug)) {
    watch::stop_watching(state, old_slug);
  }
  const std::shared_ptr<state::RepoState> repo = watch::start_watching(state, row);
  announce_repos_changed(*state);
  // What watching started with: the supervisor may already have moved on, and
  // says so with its own "repos_changed".
  const RepoSummary summary{repo->slug, repo->name, repo->rel_path, repo->source_id,
                            state::RepoAvailability::starting()};
  co_return http::json_record_response(
      [&summary](std::string& out) { write_repo_summary(out, summary); });
}

boost::asio::awaitable<http::HttpResponse> unwatch_repo(std::shared_ptr<state::AppState> state,
                                                  std::string slug) {
  const runtime::PermitLock::Guard held = co_await registry_lock().lock();
  // Called for its refusal alone. Under the lock, the second of two unwatches of one slug finds it
  // gone and changes nothing.
  repo_by_slug(*state, slug);
  auto job = [db = state->db, slug] { unwatch_job(db, slug); };
  // The row goes first: if the write fails, the exception leaves the repository both active and
  // watched.
  co_await run_blocking(std::move(job));
  watch::stop_watching(state, slug);
  announce_repos_changed(*state);
  co_return http::json_object_response(
      [](json_fields::JsonObject& obj) { json_fields::write_bool_field(obj, "ok", true); });
}

boost::asio::awaitable<http::HttpResponse> rename_repo(std::shared_ptr<state::AppState> state,
                                                 std::string slug, RenameRepo body) {
  repo_by_slug(*state, slug);
  const std::string name(base::trim_unicode_whitespace(body.name));
  if (name.empty()) throw ApiError::bad_request("name cannot be empty");
  const runtime::PermitLock::Guard held = co_await registry_lock().lock();
  // Looked at again under the lock: an unwatch that came first has won.
  repo_by_slug(*state, slug);
  auto store = [db = state->db, slug, name] { rename_job(db, slug, name); };
  co_await run_blocking(std::move(store));
  auto load = [db = state->db, slug] { return load_repo_job(db, slug); };
  const store::Repo row = co_await run_blocking(std::move(load));
  // Stopped ahead of the active test, so an inactive row is left with no watch. The fresh start
  // below then works from the reloaded row, which carries the new name.
  watch::stop_watching(state, slug);
  // A rename never brings an unwatched repository back.
  if (!row.active) throw ApiError::not_found("no such repo '" + slug + "'");
  watch::start_watching(state, row);
  announce_repos_changed(*state);
  co_return http::json_object_response([&name](json_fields::JsonObject& obj) {
    json_fields::write_str_field(obj, "name", name);
    json_fields::write_bool_field(obj, "ok", true);
  });
}

void registry_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::post, "/repos",
             [state](http::RequestContext& ctx) { return add_repo(state, ctx.json<AddRepo>()); });
  router.api(verb::delete_, "/repos/{slug}",
             [state](http::RequestContext& ctx) { return unwatch_repo(state, ctx.param("slug")); });
  // The slug and the body are read out of ctx here and passed by value, so the coroutine does not
  // need ctx once it is running.
  router.api(verb::patch, "/repos/{slug}", [state](http::RequestContext& ctx) {
    return rename_repo(state, ctx.param("slug"), ctx.json<RenameRepo>());
  });
}

}  // namespace qm::api::repos
