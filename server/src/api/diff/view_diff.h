#pragma once
// GET /api/r/{slug}/diff?kind=...[&key=...][&branch=...]: one view as a whole:
// its canonical form and label, its files with their flags, the ids, commits
// and comparison details around them, and for working views every file's rows.
// Commit-pinned content comes from the repository's caches, so the page, the
// rows requests after it and searches over the view share one git run.
//
// "cache-control" is "private, max-age=31536000, immutable" only when every
// id the key names is hexadecimal (7 to 64 digits) and begins the commit it
// resolved to (git prefers a branch named like an id); "no-store" otherwise.
// The kind is checked before the repository lookup: "unknown view kind '{kind}'"
// (400). Every other error comes from resolution, git, the index database or
// the working snapshot.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/diff_json.h"
#include "api/diff/file_entries.h"
#include "api/diff/view_reply_parts.h"
#include "state/app_state.h"
#include "state/repo_state.h"
#include "git/diff_run.h"
#include "git/operations.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "index/index_state.h"
#include "views/view_ref.h"

namespace qm::api::diff {

struct DiffQuery {
  std::string kind;
  std::string key;  // "" when absent
  std::optional<std::string> branch;
  static DiffQuery from_query(http::QueryReader& q) {
    std::string kind = q.required_str("kind");
    std::string key = q.optional_name("key", http::NameKind::ViewKey).value_or("");
    std::optional<std::string> branch = q.optional_name("branch", http::NameKind::Branch);
    // Accepted and unused; read so that a repeated one is refused like any key.
    (void)q.optional_str("head");
    (void)q.optional_str("base");
    return {std::move(kind), std::move(key), std::move(branch)};
  }
};

struct DiffReply {
  views::ResolvedView view;
  std::vector<FileEntry> files;
  std::vector<std::string> added_folders;
  std::optional<std::string> head, base, head_short, base_short, compare_branch;
  std::optional<diff_json::StaleBase> stale_base;
  std::vector<git::CommitInfo> commits;
  // Two-commit views: files, added folders, file count and commits as written
  // once for their cached diff (the four fields above stay empty).
  std::shared_ptr<const ReplyParts> parts;
  std::optional<qm::diff::Truncation> truncated;
  // Working views: the snapshot whose files' rows go out as "rows".
  std::shared_ptr<const git::WorkingSnapshot> snapshot;
  bool expandable = true;
  bool commentable = true;
  std::optional<index::IndexState> index;
  std::optional<git::GitOperation> operation;
  std::optional<std::string> snapshot_at;
  bool immutable = false;
};

// The blocking job. Throws ApiError.
DiffReply view_diff_job(const state::AppState& state, state::RepoState& repo, const DiffQuery& query,
                        ViewKind kind);

// The reply's JSON object, keys in their fixed order.
std::string write_diff_reply(const DiffReply& reply);

boost::asio::awaitable<http::HttpResponse> get_diff(std::shared_ptr<state::AppState> state,
                                              std::string slug, DiffQuery query);

void diff_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::diff
