#pragma once
// GET /api/r/{slug}/commit/preview?sha=...: one commit at a glance: its record,
// every file it touches, and short excerpts of at most 12 of them (spread over
// the list, first and last always among them), each at most 24 rows. The
// commit's diff comes from the commit cache under the id as spelled, shared
// with commit views of the same spelling. No cache header of its own.
//
// "commit must be a hexadecimal object ID" (400) unless sha is 7 to 64
// hexadecimal digits, checked before the repository lookup; git's failures
// (no such commit) as the git error.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "diff/diff_types.h"
#include "git/diff_run.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"

namespace qm::api::diff {

struct CommitPreviewQuery {
  std::string sha;
  static CommitPreviewQuery from_query(http::QueryReader& q) { return {q.required_name("sha", http::NameKind::CommitId)}; }
};

inline constexpr std::size_t kExcerptFiles = 12;
// Files of up to this many rows are shown whole; longer ones as their first
// kExcerptHead and last kExcerptTail rows.
inline constexpr std::size_t kExcerptWholeRows = 24;
inline constexpr std::size_t kExcerptHead = 16;
inline constexpr std::size_t kExcerptTail = 8;

// Which of `files` files are excerpted, by position: all of up to 12, else
// k * (files - 1) / 11 for k = 0..11.
std::vector<std::size_t> excerpt_positions(std::size_t files);

struct CommitExcerpt {
  const qm::diff::DiffFile* file = nullptr;  // into the shared diff
  std::vector<qm::diff::Row> rows;
  std::uint64_t omitted_rows = 0;
  std::uint64_t omitted_after = 0;  // excerpt rows before the gap; 0 without one
};

// The excerpt of one file's rows (every kind, hunk headers too).
CommitExcerpt excerpt_of(const qm::diff::DiffFile& file);

// The blocking job's reply body. Throws ApiError.
std::string commit_preview_job(const state::AppState& state, const state::RepoState& repo,
                               const std::string& sha);

boost::asio::awaitable<http::HttpResponse> get_commit_preview(std::shared_ptr<state::AppState> state,
                                                        std::string slug, CommitPreviewQuery query);

void commit_preview_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::diff
