#pragma once
// The per-checkout and per-branch notes of the branch panel.
//
//   GET /api/r/{slug}/working/stat?worktree=   the uncommitted-work badge of a
//        checkout: {"adds","dels","files_changed","partial","touched_at"};
//        recomputed only when HEAD moved, the index saw a change (main
//        checkout, while the indexer keeps up) or its time to live ran out
//   GET /api/r/{slug}/branch-description?branch=   {"description": {...} or null}
//   PUT /api/r/{slug}/branch-description   {"branch","body","author"}: sets or
//        clears it (refused while a git operation is in progress), raising the
//        branch's activity and announcing "branch_activity_changed"
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/query_reader.h"
#include "store/rows.h"

namespace qm::api::branches {

struct WorktreeQuery {
  std::string worktree;  // "" = the repository's own checkout
  static WorktreeQuery from_query(http::QueryReader& q) {
    return {q.optional_name("worktree", http::NameKind::Worktree).value_or("")};
  }
};

struct SetBranchDescription {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string branch;
  std::optional<std::string> body;    // absent, null or blank: clear
  std::optional<std::string> author;  // absent or null: "agent"
  static SetBranchDescription from_json(http::JsonObjectReader& r) {
    std::string branch = r.required_name("branch", http::NameKind::Branch);
    std::optional<std::string> body = r.optional_str("body");
    return {std::move(branch), std::move(body), r.optional_str("author")};
  }
};

// 200 {"description": {"body","author","updated_at"}} or {"description": null}.
http::HttpResponse description_json_response(const std::optional<store::BranchDescription>& description);

boost::asio::awaitable<http::HttpResponse> working_stat(std::shared_ptr<state::AppState> state,
                                                  std::string slug, WorktreeQuery query);
boost::asio::awaitable<http::HttpResponse> get_branch_description(std::shared_ptr<state::AppState> state,
                                                            std::string slug, std::string branch);
boost::asio::awaitable<http::HttpResponse> set_branch_description(std::shared_ptr<state::AppState> state,
                                                            std::string slug,
                                                            SetBranchDescription body);

}  // namespace qm::api::branches
