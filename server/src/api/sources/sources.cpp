/*
 * Loads and lists source records and writes them as JSON. The job functions block on a pooled
 * connection, so coroutine code goes through load_source, which moves the lookup to the blocking
 * pool and awaits it. An ApiError for a missing id is thrown inside the job.
 */
#include "api/sources/sources.h"

#include "api/blocking.h"
#include "base/api_error.h"
#include "base/source_status.h"
#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::api::sources {

store::Source load_source_job(const store::MainDb& db, std::int64_t id) {
  // The connection stays checked out until this function returns, so it covers the query and no
  // more.
  auto conn = db.conn();
  auto source = store::source_get(*conn, id);
  if (!source) throw ApiError::not_found("no such source");
  return std::move(*source);
}

boost::asio::awaitable<store::Source> load_source(const state::AppState& state, std::int64_t id) {
  // The job copies the database handle and the id, so it holds no reference to the state while it
  // runs on another thread.
  auto job = [db = state.db, id] { return load_source_job(db, id); };
  co_return co_await run_blocking(std::move(job));
}

std::vector<store::Source> list_sources_job(const store::MainDb& db) {
  auto conn = db.conn();
  return store::sources_list(*conn);
}

void write_source(std::string& out, const store::Source& source) {
  json_fields::JsonObject obj = json_fields::begin_object(out);
  json_fields::write_i64_field(obj, "id", source.id);
  json_fields::write_str_field(obj, "kind", store::to_text(source.kind));
  json_fields::write_str_field(obj, "label", source.label);
  json_fields::write_opt_str_field(obj, "ssh_host", source.ssh_host);
  json_fields::write_str_field(obj, "root", source.root);
  json_fields::write_str_field(obj, "status", to_text(source.status));
  json_fields::write_bool_field(obj, "stale", source.stale);
  json_fields::write_opt_str_field(obj, "last_connected_at", source.last_connected_at);
  json_fields::write_opt_str_field(obj, "last_error", source.last_error);
  json_fields::end_object(obj);
}

http::HttpResponse source_json_response(const store::Source& source) {
  return http::json_record_response([&](std::string& out) { write_source(out, source); });
}

}  // namespace qm::api::sources
