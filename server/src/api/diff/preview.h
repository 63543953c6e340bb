#pragma once
// GET /api/r/{slug}/preview?kind=...&path=...&from=...&to=...[&key=][&branch=]:
// a permalink preview, the lines around a requested range of one file of a
// view. Views that compare commits show the file's diff rows there (from the
// same cached diff the diff and rows endpoints read); where the range lies
// outside the changes, and for tree and disk views, the plain lines at the
// view's head. Always "no-store": a view named by branch moves.
//
// Checks in order: the query (from and to unsigned 32-bit numbers), the path
// ("path is required", "path is too long", "path must be a relative repository
// file path") and the range (preview_lines.h), all 400 before the repository
// lookup; then "unknown view kind '{kind}'" and "uncommitted views do not
// support permalink previews" (400). The job's refusals are preview_job's.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/diff/preview_lines.h"
#include "state/app_state.h"
#include "state/repo_state.h"
#include "base/view.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "views/view_ref.h"

namespace qm::api::diff {

struct PreviewQuery {
  std::string kind;
  std::string key;  // "" when absent
  std::optional<std::string> branch;
  std::string path;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  static PreviewQuery from_query(http::QueryReader& q) {
    PreviewQuery out;
    out.kind = q.required_str("kind");
    out.key = q.optional_name("key", http::NameKind::ViewKey).value_or("");
    out.branch = q.optional_name("branch", http::NameKind::Branch);
    out.path = q.required_name("path", http::NameKind::FilePath);
    out.from = q.required_u32("from");
    out.to = q.required_u32("to");
    return out;
  }
};

// Longest path a preview takes, in bytes.
inline constexpr std::size_t kPreviewMaxPathBytes = 4096;

// Throws ApiError::BadRequest with the path refusals above.
void check_preview_path(std::string_view path);

struct PreviewResult {
  views::ResolvedView view;
  std::string label;
  PreviewWindow window;
};

// The blocking job: resolves the view, finds the file among its changes
// (committed comparisons; NotFound "no such file in this view: {path}"), reads
// the file at the view's head (read_view_file's errors) and cuts the window.
// Throws ApiError.
PreviewResult preview_job(const state::AppState& state, const state::RepoState& repo,
                          const PreviewQuery& query);

// The reply's JSON object, keys in their fixed order.
std::string write_preview_reply(const PreviewQuery& query, const PreviewResult& result);

boost::asio::awaitable<http::HttpResponse> get_preview(std::shared_ptr<state::AppState> state,
                                                 std::string slug, PreviewQuery query);

void preview_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::diff
