#pragma once
// The source endpoints:
//
//   POST   /api/sources               a new SSH source, probed once; answers it as stored
//   DELETE /api/sources/{id}          an SSH source none of whose repositories is
//                                     watched, with its rows and its cache folder
//   GET    /api/sources/{id}/browse   the git repositories under its root
//   POST   /api/sources/{id}/reconnect  refresh (the local source: answered as stored)
//   GET    /api/sources/status        every source, each SSH one probed in id order
//
// Host trouble lands on the source row, not on the request (it answers 200
// with the source), except browsing, which answers 503 after storing it. The
// handlers only sequence blocking jobs (run_blocking) and send the change
// events; the steps are in sources_refresh.h and sources_writes.h.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "api/sources/sources_checks.h"
#include "state/app_state.h"
#include "http/http_types.h"
#include "http/router.h"

namespace qm::api::sources {

// Any folder left at `source-{id}` is removed before the probe: ids are reused,
// and a copy left by a failed removal (or by a sync that ended after a delete)
// would otherwise be served as the new source's repository while its host is
// down. When it cannot be removed, the new row is deleted again and the reply
// is the internal error.
boost::asio::awaitable<http::HttpResponse> create_source(std::shared_ptr<state::AppState> state,
                                                   CreateSource body);

// After the rows are gone: the index rows of the deleted repositories (a
// failure is a warning), then the cache folder, awaited before the reply and
// the one "repos_changed" (a failure is the warning "could not remove SSH
// source cache"; a missing folder says nothing).
boost::asio::awaitable<http::HttpResponse> delete_source(std::shared_ptr<state::AppState> state,
                                                   std::int64_t id);

boost::asio::awaitable<http::HttpResponse> browse_source(std::shared_ptr<state::AppState> state,
                                                   std::int64_t id);
boost::asio::awaitable<http::HttpResponse> reconnect_source(std::shared_ptr<state::AppState> state,
                                                      std::int64_t id);
boost::asio::awaitable<http::HttpResponse> sources_status(std::shared_ptr<state::AppState> state);

// Mounts the five routes above.
void source_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::sources
