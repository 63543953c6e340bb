#pragma once
// The branch sections routes: the user's grouping of a repository's branches,
// shared by every page and guarded by a revision.
//
//   GET  /api/r/{slug}/branch-sections          the state (see sections_json.h);
//        reads only the database, so a repository whose checkout is gone
//        still answers
//   POST /api/r/{slug}/branch-sections          one edit, {"revision", "op", ...}:
//        "move" {branches, section?, name?}, "rename" {id, name},
//        "dissolve" {id}, "restore" {memberships}; answers {"state", "previous"}
//        (409 when the revision is not the current one)
//   POST /api/r/{slug}/branch-sections/import   {"client_id", "branches"}: a
//        browser's archive marks from before sections were stored, once per
//        browser and repository
//
// Each successful edit or import announces "branch_sections_changed" with the
// new state. A body with a member its operation does not name is refused (422).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "branches/sections.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/router.h"

namespace qm::api::branch_sections {

// Tagged by "op": "revision" and "op" are read first, then only that
// operation's members; any other member is refused.
struct Mutation {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Refuse;
  qm::branches::SectionEdit edit;
  static Mutation from_json(http::JsonObjectReader& r);
};

struct Import {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Refuse;
  std::string client_id;
  std::vector<std::string> branches;
  static Import from_json(http::JsonObjectReader& r) {
    std::string client_id = r.required_str("client_id");
    return {std::move(client_id), r.required_name_list("branches", http::NameKind::Branch)};
  }
};

boost::asio::awaitable<http::HttpResponse> get_sections(std::shared_ptr<state::AppState> state,
                                                  std::string slug);
boost::asio::awaitable<http::HttpResponse> update_sections(std::shared_ptr<state::AppState> state,
                                                     std::string slug, Mutation body);
boost::asio::awaitable<http::HttpResponse> import_sections(std::shared_ptr<state::AppState> state,
                                                     std::string slug, Import body);

void branch_section_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::branch_sections
