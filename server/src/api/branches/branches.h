#pragma once
// The branch routes: the branch panel's list and the comparison bases.
//
//   GET /api/r/{slug}/branches      every local branch with its counts, the
//                                   default and current branch, HEAD, the git
//                                   operation in progress and the stored
//                                   per-branch notes; lists git again only
//                                   when a ref or the default branch moved
//   GET /api/r/{slug}/branch-base   ?branch= : {"base": text or null}
//   PUT /api/r/{slug}/branch-base   {"branch", "base"}: sets or clears it and
//                                   announces "comparison_base_changed"
//
// branch_routes also mounts the commit routes (branch_commits.h) and the
// working-tree badge and descriptions (branch_notes.h), branch deletion
// (branch_delete.h) and the branch sections (branch_sections.h).
//
// Each handler does its git and database work on blocking jobs, never on its
// own task.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "git/branch_listing.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/query_reader.h"
#include "http/router.h"

namespace qm::api::branches {

struct BranchQuery {
  std::string branch;
  static BranchQuery from_query(http::QueryReader& q) { return {q.required_name("branch", http::NameKind::Branch)}; }
};

struct SetBranchBase {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string branch;
  std::optional<std::string> base;  // absent, null or blank: clear
  static SetBranchBase from_json(http::JsonObjectReader& r) {
    std::string branch = r.required_name("branch", http::NameKind::Branch);
    return {std::move(branch), r.optional_name("base", http::NameKind::Branch)};
  }
};

// One row of the list: the record's fields in order, "upstream" and
// "upstream_sha" left out when absent.
void write_branch_info(std::string& out, const git::BranchInfo& branch);

// 200 {"base": text or null}.
http::HttpResponse base_json_response(const std::optional<std::string>& base);

boost::asio::awaitable<http::HttpResponse> list_branches(std::shared_ptr<state::AppState> state,
                                                   std::string slug);
boost::asio::awaitable<http::HttpResponse> get_branch_base(std::shared_ptr<state::AppState> state,
                                                     std::string slug, BranchQuery query);
boost::asio::awaitable<http::HttpResponse> set_branch_base(std::shared_ptr<state::AppState> state,
                                                     std::string slug, SetBranchBase body);

void branch_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::branches
