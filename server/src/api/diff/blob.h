#pragma once
// GET /api/r/{slug}/blob?path=...[&ref=...][&disk=true|false][&worktree=...]:
// one file's whole text. With a ref (and disk not true) the file at that
// commit, through the blob cache, answered immutable for a year when the ref
// names a fixed commit; otherwise the working-tree copy of the checkout or of
// a worktree, falling back to HEAD's when that copy is not readable text,
// answered "no-store".
//
// Refusals: "ref must be a resolved object id" (400, after the repository
// lookup, also with disk=true); "no worktree '{}' in this repo" (404); during
// a merge, rebase and the like, a working-tree read without disk=true is busy
// (503) with the operation's label; binary or over Config::max_file_bytes, 415
// "binary or unreadable content"; git's own failure (a missing path, a folder,
// an unknown commit) as the git error.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"

namespace qm::api::diff {

struct BlobQuery {
  std::string path;
  std::optional<std::string> ref;
  bool disk = false;
  std::string worktree;  // "" is the repository's own checkout
  static BlobQuery from_query(http::QueryReader& q) {
    std::string path = q.required_name("path", http::NameKind::FilePath);
    std::optional<std::string> ref = q.optional_name("ref", http::NameKind::ObjectId);
    const bool disk = q.optional_bool("disk").value_or(false);
    return {std::move(path), std::move(ref), disk, q.optional_name("worktree", http::NameKind::Worktree).value_or("")};
  }
};

struct BlobReply {
  std::string content;
  std::optional<std::string> ref;  // the ref the content was read at
  bool immutable = false;          // read at a ref that names a fixed commit
};

// The blocking job. Throws ApiError.
BlobReply blob_job(const state::AppState& state, const state::RepoState& repo, const BlobQuery& query);

boost::asio::awaitable<http::HttpResponse> get_blob(std::shared_ptr<state::AppState> state,
                                              std::string slug, BlobQuery query);

void blob_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::diff
