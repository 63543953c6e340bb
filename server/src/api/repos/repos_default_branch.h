#pragma once
// PUT /api/repos/{slug}/default-branch: the branch every branch of a repository
// is compared with when it has no base of its own. An override names a local
// branch and replaces the detected default until it is cleared (an absent,
// null or blank "branch"); "clear_branch_bases" also drops every stored
// comparison base of the repository in the same transaction.
//
// The row and the running RepoState change together and watching goes on;
// "repos_changed" then "comparison_base_changed" (branch null) follow every
// success, also one that changed nothing. A failed write changes neither and
// announces nothing.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/router.h"
#include "store/main_db.h"

namespace qm::api::repos {

struct SetDefaultBranch {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::optional<std::string> branch;
  bool clear_branch_bases = false;
  static SetDefaultBranch from_json(http::JsonObjectReader& r) {
    std::optional<std::string> branch = r.optional_name("branch", http::NameKind::Branch);
    return {std::move(branch), r.optional_bool("clear_branch_bases").value_or(false)};
  }
};

// git::branch_exists in the checkout: only refs/heads counts.
bool branch_exists_job(const std::filesystem::path& checkout, const std::string& branch);

// The detected default branch of the checkout; never empty.
std::string default_branch_job(const std::filesystem::path& checkout);

// Stores the override (none clears it) and, when `clear_bases`, deletes the
// repository's branch_base rows, in one "BEGIN DEFERRED" transaction: its
// first statement writes, so it holds the write lock from there to COMMIT.
void set_default_branch_job(const store::MainDb& db, const std::string& slug,
                            const std::optional<std::string>& branch, std::int64_t repo_id,
                            bool clear_bases);

boost::asio::awaitable<http::HttpResponse> set_default_branch(std::shared_ptr<state::AppState> state,
                                                        std::string slug, SetDefaultBranch body);

void default_branch_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::repos
