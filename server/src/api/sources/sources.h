#pragma once
// The source records as the API uses them: loading one source by id, listing
// them all, and their JSON form. The source endpoints build on these.
//
// Jobs (`*_job`) run on a blocking job (run_blocking) and take their own pooled
// connection; storage failures leave them as they are and become the busy or
// internal reply through run_blocking's error mapping.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "http/http_types.h"
#include "store/main_db.h"
#include "store/rows.h"

namespace qm::api::sources {

// The source with `id`; ApiError::NotFound "no such source" when there is none.
store::Source load_source_job(const store::MainDb& db, std::int64_t id);

// load_source_job as one blocking job of the calling handler.
boost::asio::awaitable<store::Source> load_source(const state::AppState& state, std::int64_t id);

// Every source in id order, the local source (id 1) first.
std::vector<store::Source> list_sources_job(const store::MainDb& db);

// {"id","kind","label","ssh_host","root","status","stale","last_connected_at",
// "last_error"} in this order; absent optional values are null. No creation time.
void write_source(std::string& out, const store::Source& source);

// 200 with the source's JSON form. (An ApiError is thrown instead and answered
// by the router with the shared error body.)
http::HttpResponse source_json_response(const store::Source& source);

}  // namespace qm::api::sources
