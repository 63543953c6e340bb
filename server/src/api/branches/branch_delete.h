#pragma once
// POST /api/r/{slug}/branch/delete   {"branch", "push" (default true)}
//   Pushes the local branch to its remote (when asked), deletes it and forgets
//   its activity and section membership; answers
//   {"ok": true, "pushed": bool, "remote": name or null}.
//   Refused: a repository copied from an SSH source, the default branch, the
//   branch checked out in the repository's own checkout, a git operation in
//   progress, and a name that is not a local branch. Once its job has started,
//   a client that leaves stops neither the push nor the deletion.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/router.h"

namespace qm::api::branches {

struct DeleteBranch {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string branch;
  bool push = true;
  static DeleteBranch from_json(http::JsonObjectReader& r) {
    std::string branch = r.required_name("branch", http::NameKind::Branch);
    return {std::move(branch), r.optional_bool("push").value_or(true)};
  }
};

boost::asio::awaitable<http::HttpResponse> delete_branch(std::shared_ptr<state::AppState> state,
                                                   std::string slug, DeleteBranch body);

void branch_delete_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::branches
