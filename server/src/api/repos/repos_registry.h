#pragma once
// The repository endpoints that change which folders are watched and how they
// are named:
//
//   POST   /api/repos          watch a folder of a source (or take its unwatched
//                              row up again); answers its RepoSummary. A folder
//                              of an SSH source is copied afresh first: 503 when
//                              that fails and no older copy exists, else the
//                              failure is stored on the source and the add
//                              goes on with the older copy
//   DELETE /api/repos/{slug}   unwatch: the row goes inactive and keeps all that
//                              hangs off it (comments, reviews, bases, ...)
//   PATCH  /api/repos/{slug}   a new display name; watching restarts with it
//
// Each announces "repos_changed" once its change is stored. Database and file
// work runs in blocking jobs (`*_job`, run on the blocking pool); the watch
// registry is called straight from the handler, which runs on the runtime.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "config/config.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/router.h"
#include "runtime/permit_lock.h"
#include "store/main_db.h"
#include "store/rows.h"

namespace qm::api::repos {

struct AddRepo {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string rel_path;
  std::optional<std::string> slug;        // absent or null: the server chooses
  std::optional<std::int64_t> source_id;  // absent or null: 1, the code folder
  static AddRepo from_json(http::JsonObjectReader& r) {
    std::string rel_path = r.required_str("rel_path");
    std::optional<std::string> slug = r.optional_str("slug");
    return {std::move(rel_path), std::move(slug), r.optional_i64("source_id")};
  }
};

struct RenameRepo {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string name;
  static RenameRepo from_json(http::JsonObjectReader& r) { return {r.required_str("name")}; }
};

// The checkout of a local folder: `rel_path` (already checked) resolved inside
// the code root, where a ".git" folder or file must be. 400 "path escapes the
// code root: {rel_path}" when it leaves the root through a link or its parent
// cannot be resolved; 400 "{rel_path} is not a git repo" otherwise.
std::filesystem::path local_checkout_job(const Config& config, const std::string& rel_path);

// Chooses the slug (repos/slug_choice.h) and writes the folder's row in one
// "BEGIN IMMEDIATE" transaction, so two adds cannot both choose one slug: the
// later one sees the earlier one's row. 409 "slug '{slug}' is already in use"
// when a requested slug is held by another folder (or reserved).
store::Repo upsert_repo_job(const store::MainDb& db, std::int64_t source_id, const std::string& rel_path,
                         const std::string& display_name, const std::string& source_label,
                         const std::optional<std::string>& requested_slug);

// Held by the requests that change which repositories are watched (add,
// unwatch, rename, a remote copy taken up) across storing the row and starting
// or stopping its watch: those two steps of one request must not interleave
// with another's, or the watched set and the rows part ways (a rename that
// re-read a row an unwatch had just made inactive would watch it again). One
// per process, as the server is.
runtime::PermitLock& registry_lock();

// active = 0 on the slug's row; the changed count is not checked.
void unwatch_job(const store::MainDb& db, const std::string& slug);

void rename_job(const store::MainDb& db, const std::string& slug, const std::string& name);

boost::asio::awaitable<http::HttpResponse> add_repo(std::shared_ptr<state::AppState> state, AddRepo body);
boost::asio::awaitable<http::HttpResponse> unwatch_repo(std::shared_ptr<state::AppState> state,
                                                  std::string slug);
boost::asio::awaitable<http::HttpResponse> rename_repo(std::shared_ptr<state::AppState> state,
                                                 std::string slug, RenameRepo body);

// Mounts the three routes above.
void registry_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::repos
