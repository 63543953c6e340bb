#pragma once
// GET /api/r/{slug}/files[?limit=N]: the repository's files as the code index
// knows them, {"files": [{"path", "lines", "size", "binary", "indexed"}],
// "truncated", "index"}, in path order. It reads only the index database, so a
// repository still filling lists what is recorded so far. The row limit is the
// index's file limit, or `limit` when that is smaller.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "index/file_list.h"
#include "index/index_state.h"
#include "store/index_db.h"

namespace qm::api::tree {

struct FilesQuery {
  std::optional<std::uint64_t> limit;
  static FilesQuery from_query(http::QueryReader& q) { return {q.optional_u64("limit")}; }
};

struct FilesReply {
  index::FileListing listing;
  index::IndexState index;
};

// Both reads on one connection, without a transaction.
FilesReply files_job(const store::IndexDb& index_db, std::int64_t repo_id, std::size_t limit);

boost::asio::awaitable<http::HttpResponse> files(std::shared_ptr<state::AppState> state, std::string slug,
                                           FilesQuery query);

void file_list_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::tree
