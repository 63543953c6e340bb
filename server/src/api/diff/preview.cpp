/*
 * Serves a permalink preview in two stages: a coroutine checks the query and looks up the
 * repository, then a blocking job does the git and file work and writes the JSON. The job resolves
 * the view once, and both the diff rows and the file's text are taken from that resolved view. The
 * plain window is cut first, because it gives the total line count and refuses a range past the
 * end of the file. Diff rows then replace its lines when some of them fall in the range, and the
 * context bounds are set last, from the lines that were kept.
 */
#include "api/diff/preview.h"

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <utility>

#include "api/blocking.h"
#include "api/diff_json.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "git/command.h"
#include "git/diff_run.h"
#include "git/history.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "index/language_for_path.h"
#include "repos/last_commit.h"
#include "views/cached_diffs.h"
#include "views/resolve.h"
#include "views/view_file.h"

namespace qm::api::diff {
namespace {

using qm::diff::DiffFile;

// Points into `diff.files`, so the result is good only while the diff lives. Compares `path`
// alone: a renamed file is not found by its old path.
const DiffFile* find_file(const qm::diff::DiffSet& diff, std::string_view path) {
  for (const DiffFile& file : diff.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// The rows of `path` in a committed comparison or commit view, copied out of
// the shared cached diff; nothing for tree and disk views, which show files
// whole. A diff cut at a limit may hold the file in part or not at all: the
// file's own diff is then asked of git, so no line past the cut is shown with
// a kind it does not have. `shown_to` is the last new-side line those rows
// reach when even the file's own diff was cut, nothing when it is whole.
struct ChangedRows {
  std::vector<qm::diff::Row> rows;
  std::optional<std::uint32_t> shown_to;
};

// Takes the maximum because the last rows may carry no new-side number; such rows count as 0. Rows
// numbered 10, 11 and none give 11. With no numbered row the answer is 0, which puts every
// requested line past the cut.
std::uint32_t last_new_line(const std::vector<qm::diff::Row>& rows) {
  std::uint32_t last = 0;
  for (const qm::diff::Row& row : rows) last = std::max(last, row.n.value_or(0));
  return last;
}

std::optional<ChangedRows> changed_rows(const Config& config, const state::RepoState& repo,
                                        const views::ResolvedView& view, std::string_view path) {
  // Declared outside the switch because `diff` points into whichever of the two is set; it must
  // stay alive until the rows have been copied.
  std::shared_ptr<const git::RangeDiff> range;
  std::shared_ptr<const git::CommitDiff> commit;
  const qm::diff::DiffSet* diff = nullptr;
  std::string base;
  switch (view.kind) {
    case ViewKind::Branch:
    case ViewKind::BranchPair:
    case ViewKind::CommitPair:
    case ViewKind::Range:
      range = views::range_diff_of(repo, *view.base, *view.head, config.commit_diff_limits);
      diff = &range->diff;
      base = *view.base;
      break;
    case ViewKind::Commit:
      commit = views::commit_diff_at(repo, *view.head, config.commit_diff_limits);
      diff = &commit->diff;
      // A commit without a parent is compared with the empty tree, the same base that the one-file
      // diff below needs.
      base = commit->parent.value_or(std::string(git::EMPTY_TREE_ID));
      break;
    default:
      return std::nullopt;
  }
  const DiffFile* file = find_file(*diff, path);
  // Only a diff that was not cut proves that an absent file is unchanged; after a cut the file may
  // simply lie beyond it, so git is asked before anything is refused.
  if (!diff->truncated) {
    if (!file) throw ApiError::not_found("no such file in this view: " + std::string(path));
    return ChangedRows{file->rows, std::nullopt};
  }
  const git::RepoLocation location{repo.path, std::nullopt};
  try {
    std::optional<std::string> old_path;
    if (file) {
      old_path = file->old_path;
    } else {
      // The cut diff has no entry for this file and so cannot tell whether it was renamed. Without
      // the old path, a renamed file would be compared as a new one.
      old_path = git::renamed_from(location, base, *view.head, path);
    }
    // Asks for the same three context lines that the window shows around a range.
    git::OneFileDiff own = git::one_file_diff(location, {base, *view.head}, path, old_path,
                                              config.commit_diff_limits, kPreviewContext);
    if (!own.file) throw ApiError::not_found("no such file in this view: " + std::string(path));
    ChangedRows out{std::move(own.file->rows), std::nullopt};
    if (own.truncated) out.shown_to = last_new_line(out.rows);
    return out;
  } catch (const git::GitError& e) {
    // Covers the git calls made directly here; the cached diffs are fetched before the try block.
    throw git::reply_error(e);
  }
}

}  // namespace

// The first failing check decides the message. Length is counted in bytes, not characters, and the
// limit is inclusive: 4096 bytes pass, 4097 do not.
void check_preview_path(std::string_view path) {
  if (path.empty()) throw ApiError::bad_request("path is required");
  if (path.size() > kPreviewMaxPathBytes) throw ApiError::bad_request("path is too long");
  if (!qm::repos::is_repo_file_path(path)) {
    throw ApiError::bad_request("path must be a relative repository file path");
  }
}

PreviewResult preview_job(const state::AppState& state, const state::RepoState& repo,
                          const PreviewQuery& query) {
  const Config& config = *state.config;
  PreviewResult result;
  result.view = views::resolve_view(
      repo, views::view_ref_from_query(query.kind, query.key, query.branch), *state.db.pool);
  // Comes before the read, so a file that is not among the view's changes is refused without
  // loading its text.
  const std::optional<ChangedRows> changed_file =
      changed_rows(config, repo, result.view, query.path);
  const std::string text =
      views::read_view_file(repo, result.view, query.path, config.max_file_bytes);
  // get_preview makes this check too; repeating it lets the job keep the rule for a direct caller,
  // since the window code relies on 1 <= from <= to.
  check_preview_range(query.from, query.to);
  // Needed even when diff rows will replace the lines: `total_lines` and the past-the-end refusal
  // come from here. The size limits therefore apply to the plain lines as well.
  result.window = plain_window(text, query.from, query.to);
  if (changed_file) {
    // Past the rows git gave, a line's kind is unknown: said, not guessed.
    if (changed_file->shown_to && query.to > *changed_file->shown_to) {
      // Only `to` is tested, so a range that begins within the shown rows is refused as well: with
      // `shown_to` at 200, 198..200 passes and 198..201 does not.
      throw ApiError::unsupported(
          fmt::format("this view's diff of {} is cut after line {}: later lines cannot be "
                      "previewed in it",
                      query.path, *changed_file->shown_to));
    }
    std::vector<diff_json::PreviewLine> changed =
        row_window(changed_file->rows, query.from, query.to);
    // Replaces the lines alone; `total_lines` keeps the count from the plain text. An empty result
    // means the range touches no diff row, and the plain lines stay.
    if (!changed.empty()) result.window.lines = std::move(changed);
  }
  // Must follow the choice between plain lines and rows, because it reads the numbers of the lines
  // finally kept.
  set_context(result.window, query.from, query.to);
  result.label = view_label(result.view);
  return result;
}

std::string write_preview_reply(const PreviewQuery& query, const PreviewResult& r) {
  std::string out;
  json_fields::JsonObject obj = json_fields::begin_object(out);
  // A view into `r`, not a copy, so it must be written while `r` is alive.
  const std::optional<std::string_view> branch =
      r.view.branch ? std::optional<std::string_view>(*r.view.branch) : std::nullopt;
  json_fields::write_view_field(obj, view_kind_text(r.view.kind), r.view.key, branch);
  json_fields::write_str_field(obj, "view_label", r.label);
  json_fields::write_str_field(obj, "path", query.path);
  json_fields::write_u32_field(obj, "from", query.from);
  json_fields::write_u32_field(obj, "to", query.to);
  json_fields::write_u32_field(obj, "context_from", r.window.context_from);
  json_fields::write_u32_field(obj, "context_to", r.window.context_to);
  json_fields::write_u32_field(obj, "total_lines", r.window.total_lines);
  diff_json::write_lines_field(obj, r.window.lines);
  // The key is left out, not written as null, when the path maps to no language.
  if (auto lang = index::language_for_path(query.path)) {
    json_fields::write_str_field(obj, "lang", *lang);
  }
  json_fields::end_object(obj);
  return out;
}

// Parameters are taken by value because the coroutine frame must own them across each co_await; a
// reference to the caller's object could dangle.
boost::asio::awaitable<http::HttpResponse> get_preview(std::shared_ptr<state::AppState> state,
                                                 std::string slug, PreviewQuery query) {
  check_preview_path(query.path);
  check_preview_range(query.from, query.to);
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  const std::optional<ViewKind> kind = view_kind_from_str(query.kind);
  if (!kind) throw ApiError::bad_request("unknown view kind '" + query.kind + "'");
  if (*kind == ViewKind::Working) {
    throw ApiError::bad_request("uncommitted views do not support permalink previews");
  }
  // Owns its own copies of both shared pointers and the query, so it does not depend on the
  // coroutine's variables. Writing the reply inside it keeps the JSON work in the blocking job
  // too.
  auto job = [state, repo, query] {
    return write_preview_reply(query, preview_job(*state, *repo, query));
  };
  http::HttpResponse response = http::json_body_response(co_await run_blocking(std::move(job)));
  response.set(boost::beast::http::field::cache_control, "no-store");
  co_return response;
}

void preview_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  // The lambda holds a shared pointer, so the state lives at least as long as the handler.
  router.api(boost::beast::http::verb::get, "/r/{slug}/preview", [state](http::RequestContext& ctx) {
    return get_preview(state, ctx.param("slug"), ctx.query<PreviewQuery>());
  });
}

}  // namespace qm::api::diff
