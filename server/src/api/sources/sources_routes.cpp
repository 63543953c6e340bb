/*
 * Turns each source request into a sequence of blocking jobs on the main database, the index
 * database, the cache folder and ssh, awaiting one job before the next starts. Creation, status,
 * browsing and reconnecting an SSH source end in a status write, and all but browsing answer with
 * the row read back after it. Deletion commits the database rows first and treats what follows as
 * cleanup that can only warn. Job lambdas hold their own copies of handles and ids, so they do not
 * depend on the request object.
 */
#include "api/sources/sources_routes.h"

#include <boost/beast/http/verb.hpp>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/blocking.h"
#include "api/sources/sources.h"
#include "api/sources/sources_discovery.h"
#include "api/sources/sources_refresh.h"
#include "api/sources/sources_status.h"
#include "api/sources/sources_writes.h"
#include "base/api_error.h"
#include "events/events.h"
#include "http/json_fields.h"
#include "http/json_text.h"
#include "http/responses.h"
#include "index/forget_repos.h"
#include "runtime/log.h"
#include "store/index_db.h"

namespace qm::api::sources {

namespace {

constexpr std::string_view kLogTarget = "veld_mark::api::sources";

// The display name of a repository: for "tools/app" the slash is at 5 and substr(6) gives "app",
// while "app" has no slash and comes back whole.
std::string last_component(const std::string& rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

// Works on the index database, which the main database's delete transaction does not cover. It
// therefore runs as a second step once those rows are committed.
void forget_repos_job(const store::IndexDb& index_db, const std::vector<std::int64_t>& repo_ids) {
  auto conn = store::index_conn(index_db);
  index::forget_repos(*conn, repo_ids);
}

// Appends one JSON array to `out` in the order of `paths`; no paths give "[]".
void write_entries(std::string& out, const std::vector<std::string>& paths,
                   const std::set<std::string>& watched) {
  out.push_back('[');
  bool first = true;
  for (const std::string& path : paths) {
    if (!first) out.push_back(',');
    first = false;
    json_fields::JsonObject obj = json_fields::begin_object(out);
    json_fields::write_str_field(obj, "rel_path", path);
    json_fields::write_str_field(obj, "name", last_component(path));
    // The match is byte for byte against the stored rel_path, so a path spelled differently would
    // show as not watched.
    json_fields::write_bool_field(obj, "watched", watched.contains(path));
    json_fields::end_object(obj);
  }
  out.push_back(']');
}

}  // namespace

boost::asio::awaitable<http::HttpResponse> create_source(std::shared_ptr<state::AppState> state,
                                                   CreateSource body) {
  // Only the checked values go into the insert; the raw body is not used after this line.
  const CreateSource checked = checked_new_source(body);
  auto insert = [db = state->db, checked] {
    return insert_source_job(db, checked.label, checked.ssh_host, checked.root);
  };
  // The row has to come first, because the cache folder is named after the id the database
  // assigns.
  store::Source source = co_await run_blocking(std::move(insert));

  auto clear = [config = state->config, id = source.id] {
    return remove_source_folder_job(*config, id);
  };
  const std::optional<std::string> not_cleared = co_await run_blocking(std::move(clear));
  if (not_cleared) {
    auto undo = [db = state->db, id = source.id] {
      db.conn()->execute("DELETE FROM source WHERE id = ?1", id);
    };
    // Awaited before the throw, so the row is already gone when the client reads the error.
    co_await run_blocking(std::move(undo));
    throw ApiError::internal("could not remove the old cache folder of source " +
                             std::to_string(source.id) + ": " + *not_cleared);
  }

  // The row was inserted as stale. With keep_stale false a reachable host turns that into stale =
  // false, since a source without repositories has no outdated copy; a failed probe leaves it
  // stale.
  const store::Source probed = co_await probe_source(*state, std::move(source), false);
  co_return source_json_response(probed);
}

boost::asio::awaitable<http::HttpResponse> delete_source(std::shared_ptr<state::AppState> state,
                                                   std::int64_t id) {
  // Refused before any job runs, so neither the row nor a folder of source 1 is touched.
  if (id == 1) throw ApiError::bad_request("the built-in local source cannot be deleted");
  auto remove_rows = [db = state->db, id] { return delete_source_job(db, id); };
  // The ids must come out of this job, as no repository row is left to look them up from
  // afterwards. A 404 or 409 leaves the handler here, before the index or the folder is touched.
  const std::vector<std::int64_t> repo_ids = co_await run_blocking(std::move(remove_rows));

  if (!repo_ids.empty()) {
    auto forget = [index_db = state->index_db, repo_ids] { forget_repos_job(index_db, repo_ids); };
    try {
      co_await run_blocking(std::move(forget));
    } catch (const std::exception& e) {
      // The main rows are already committed and failing the request would not bring them back, so
      // the handler logs and goes on to the folder.
      logging::warn(kLogTarget, "could not remove the index rows of a deleted SSH source",
                    {{"source_id", std::to_string(id)}, {"error", e.what()}});
    }
  }

  // Declared outside the try because removal can fail in two ways, a returned error text or an
  // exception from the job, and both lead to the same warning below.
  std::optional<std::string> not_removed;
  try {
    auto remove_folder = [config = state->config, id] {
      return remove_source_folder_job(*config, id);
    };
    not_removed = co_await run_blocking(std::move(remove_folder));
  } catch (const std::exception&) {
    not_removed = "background task failed";
  }
  if (not_removed) {
    logging::warn(kLogTarget, "could not remove SSH source cache",
                  {{"source_id", std::to_string(id)}, {"error", *not_removed}});
  }

  // Sent even after a warning, since the source has left the list either way.
  state->events.send(events::ChangeEvent{events::ChangeEvent::ReposChanged{}});
  co_return http::json_object_response(
      [](json_fields::JsonObject& obj) { json_fields::write_bool_field(obj, "ok", true); });
}

boost::asio::awaitable<http::HttpResponse> browse_source(std::shared_ptr<state::AppState> state,
                                                   std::int64_t id) {
  const store::Source source = co_await load_source(*state, id);
  // Checked before ssh is used, because discovery needs a remote host.
  if (source.kind == store::SourceKind::local) {
    throw ApiError::bad_request("use /api/repos/browse for the local source");
  }
  auto discover = [source] { return discover_job(source); };
  const remote::Outcome<std::vector<std::string>> found =
      co_await run_blocking(std::move(discover));
  if (const git::SourceFailure* failure = remote::failure_of(found)) {
    // Stored before the throw, which ends the handler; otherwise the source list would go on
    // showing the earlier status.
    StatusWrite write{source.id, failure->status, true, failure->message, false};
    co_await store_source_status(*state, std::move(write));
    throw ApiError::unavailable("source unavailable: " + failure->message);
  }
  // Browsing copies nothing, so it proves the host reachable but not the copies current. A stale
  // source thus becomes online and stays stale until a refresh.
  StatusWrite write{source.id, SourceStatus::online, source.stale, std::nullopt, true};
  co_await store_source_status(*state, std::move(write));

  // Read after the discovery, which may take up to 60 s, so the flags reflect what is watched now
  // and not when the request began.
  auto watched_job = [db = state->db, id] { return watched_paths_job(db, id); };
  const std::set<std::string> watched = co_await run_blocking(std::move(watched_job));
  const auto& paths = std::get<std::vector<std::string>>(found);
  co_return http::json_record_response(
      [&paths, &watched](std::string& out) { write_entries(out, paths, watched); });
}

boost::asio::awaitable<http::HttpResponse> reconnect_source(std::shared_ptr<state::AppState> state,
                                                      std::int64_t id) {
  store::Source source = co_await load_source(*state, id);
  // The local source has no host to probe, so its row is answered without a status write or an
  // event.
  if (source.kind == store::SourceKind::local) co_return source_json_response(source);
  const store::Source refreshed = co_await refresh_source(state, std::move(source));
  co_return source_json_response(refreshed);
}

boost::asio::awaitable<http::HttpResponse> sources_status(std::shared_ptr<state::AppState> state) {
  auto list = [db = state->db] { return list_sources_job(db); };
  std::vector<store::Source> sources = co_await run_blocking(std::move(list));
  for (store::Source& source : sources) {
    // Other kinds keep the row as listed and still appear in the reply.
    if (source.kind != store::SourceKind::ssh) continue;
    // The stored row replaces the listed one in place, which keeps the order. Probes run one at a
    // time, so three hosts that each use up the 60 s limit delay the reply by about three minutes.
    source = co_await probe_source(*state, source, true);
  }
  // The writer holds a reference to a local of this coroutine, so it must run before the coroutine
  // ends and must not be kept.
  co_return http::json_record_response([&sources](std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const store::Source& source : sources) {
      if (!first) out.push_back(',');
      first = false;
      write_source(out, source);
    }
    out.push_back(']');
  });
}

// Each lambda holds its own shared_ptr, which keeps AppState alive as long as the route. Bodies
// and ids are read from `ctx` while the lambda runs and passed by value, so no handler coroutine
// refers to `ctx`.
void source_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::post, "/sources", [state](http::RequestContext& ctx) {
    return create_source(state, ctx.json<CreateSource>());
  });
  router.api(verb::delete_, "/sources/{id}",
             [state](http::RequestContext& ctx) { return delete_source(state, ctx.param_i64("id")); });
  router.api(verb::get, "/sources/{id}/browse",
             [state](http::RequestContext& ctx) { return browse_source(state, ctx.param_i64("id")); });
  router.api(verb::post, "/sources/{id}/reconnect",
             [state](http::RequestContext& ctx) { return reconnect_source(state, ctx.param_i64("id")); });
  router.api(verb::get, "/sources/status",
             [state](http::RequestContext&) { return sources_status(state); });
}

}  // namespace qm::api::sources
