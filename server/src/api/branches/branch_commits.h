#pragma once
// The commit routes of the branch panel.
//
//   GET /api/r/{slug}/commits?branch=&limit=   the commits the branch adds to its
//                                              base, or its newest ones:
//                                              {"commits","merge_base","mode","truncated"}
//   GET /api/r/{slug}/commit?sha=              one commit with its line counts
//
// Both only read; one blocking job each.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "git/history.h"
#include "http/http_types.h"
#include "http/query_reader.h"

namespace qm::api::branches {

struct CommitsQuery {
  std::string branch;
  std::optional<std::uint64_t> limit;
  static CommitsQuery from_query(http::QueryReader& q) {
    std::string branch = q.required_name("branch", http::NameKind::Branch);
    return {std::move(branch), q.optional_u64("limit")};
  }
};

struct CommitQuery {
  std::string sha;
  static CommitQuery from_query(http::QueryReader& q) { return {q.required_name("sha", http::NameKind::CommitId)}; }
};

boost::asio::awaitable<http::HttpResponse> list_commits(std::shared_ptr<state::AppState> state,
                                                  std::string slug, CommitsQuery query);
// Refuses an id that is not 7 to 64 hex digits (400 "commit must be a
// hexadecimal object ID") before looking the repository up.
boost::asio::awaitable<http::HttpResponse> get_commit(std::shared_ptr<state::AppState> state,
                                                std::string slug, CommitQuery query);

}  // namespace qm::api::branches
