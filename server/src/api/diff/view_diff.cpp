/*
 * Serves one diff view over HTTP. The route hands the query to a coroutine, which checks the view
 * kind, looks up the repository and runs one blocking job that both gathers the reply and writes
 * its JSON. Gathering resolves the view first, then a single filler chosen by kind adds files and
 * details to the shared DiffReply. The committed and tree fillers read the resolved ids out of
 * that reply, so resolution has to come before them. Optional fields left unset become absent
 * keys, and the reply's immutable flag decides the cache header.
 */
#include "api/diff/view_diff.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/ascii.h"
#include "base/object_id.h"
#include "git/branches.h"
#include "git/history.h"
#include "git/id_answers.h"
#include "http/responses.h"
#include "index/file_list.h"
#include "sqlite/sqlite_error.h"
#include "store/index_db.h"
#include "store/index_reads.h"
#include "views/blob_at.h"
#include "views/cached_diffs.h"
#include "views/resolve.h"
#include "views/working_snapshot.h"
#include "views/worktree_location.h"

namespace qm::api::diff {
namespace {

// One year in seconds (365 * 86400). "private" keeps the reply out of shared caches, and
// "immutable" tells a browser not to revalidate it while it is fresh.
constexpr const char* kImmutable = "private, max-age=31536000, immutable";

// Whether the reply is fixed by the ids the key names: each is hexadecimal and
// begins the commit it resolved to, so no branch of the same name stood in.
bool names_fixed_commits(const state::RepoState& repo, ViewKind kind, std::string_view key,
                         const views::ResolvedView& view) {
  // The resolved id must be present and start with the text in either case: "3FA9C12" begins
  // "3fa9c12e...". A view without that id never counts as fixed.
  const auto begins = [](const std::optional<std::string>& id, std::string_view text) {
    return base::is_object_id_or_abbreviation(text) && id &&
           base::ascii_starts_with_ignoring_case(*id, text);
  };
  switch (kind) {
    case ViewKind::Commit:
    case ViewKind::Tree:
      return begins(view.head, key);
    case ViewKind::Range:
    case ViewKind::CommitPair: {
      // Splits at the first "..": "1234567..89abcde" gives "1234567" and "89abcde". With three
      // dots the second half would begin with ".", which is not hexadecimal, so the answer is
      // false.
      const std::size_t dots = key.find("..");
      if (dots == std::string_view::npos) return false;
      const std::string_view a = key.substr(0, dots);
      const std::string_view b = key.substr(dots + 2);
      if (!begins(view.head, b) || !base::is_object_id_or_abbreviation(a)) return false;
      // A pair's base is a merge base, not `a` itself: ask git what `a` names.
      return kind == ViewKind::Range ? begins(view.base, a)
                                     : views::names_fixed_commit(repo.path, a);
    }
    // The remaining kinds follow a branch or the files on disk, so the same key can give different
    // content later.
    default:
      return false;
  }
}

// Dereferences base and head unchecked: every kind sent here must have been resolved to two ids.
void committed_range(DiffReply& r, const state::RepoState& repo, const Config& config) {
  auto value = views::range_diff_of(repo, *r.base, *r.head, config.commit_diff_limits);
  // Passes on the shared pointer itself. The parts are remembered by the diff's address, so a copy
  // of the diff would never find them again.
  r.parts = range_reply_parts(repo, *r.base, *r.head, value);
  r.truncated = value->diff.truncated;
  r.head_short = value->head_short;
  r.base_short = value->base_short;
}

// Only borrows `value`, which must not be null, and copies what the reply needs. A commit view
// lists exactly one commit, itself.
void committed_commit(DiffReply& r, const git::CommitDiff* value) {
  r.files = file_entries(value->diff.files);
  r.added_folders = value->diff.added_folders;
  r.truncated = value->diff.truncated;
  r.head_short = value->commit.short_id;
  r.commits = {value->commit};
  // Replaces the base taken from the resolved view, so that base and base_short both describe the
  // parent.
  r.base = value->parent;
  r.base_short = value->parent_short;
}

void tree_files(DiffReply& r, const state::RepoState& repo, const Config& config) {
  // The same limit bounds the loading of the tree and the paths taken from it; a list that was cut
  // is reported below as truncated by files.
  const git::TreeListing listing = views::first_paths(
      *views::tree_at(repo, *r.head, config.index_max_files), config.index_max_files);
  r.files = path_entries(listing.paths);
  // Works on the entries already in place, so it has to follow the fill.
  pick_readme(r.files);
  r.head_short = git::short_id_of_id(repo.path, *r.head);
  if (listing.truncated) r.truncated = qm::diff::Truncation::Files;
}

// The file list and the index state are read through the one connection the callback is given. A
// std::exception thrown on the way, from the callback too, leaves as an ApiError.
void disk_files(DiffReply& r, const state::AppState& state, const state::RepoState& repo) {
  try {
    store::read_index(state.index_db, [&](sqlite::Connection& conn) {
      index::FileListing listing = index::list_files(conn, repo.id, state.config->index_max_files);
      r.files = file_entry(listing.files);
      if (listing.truncated) r.truncated = qm::diff::Truncation::Files;
      r.index = index::read_index_state(conn, repo.id);
    });
  } catch (const std::exception& e) {
    throw sqlite::to_api_error(e);
  }
  pick_readme(r.files);
}

void working_files(DiffReply& r, state::RepoState& repo, const Config& config) {
  const git::RepoLocation location = views::worktree_location(config, repo, r.view.key);
  views::WorkingView working =
      views::working_snapshot(repo, r.view.key, location, config.worktree_diff_limits);
  const qm::diff::DiffSet& diff = working.snapshot->diff;
  r.files = file_entries(diff.files);
  r.added_folders = diff.added_folders;
  r.truncated = diff.truncated;
  // While a git operation is in progress the reply also carries the snapshot's time and turns
  // expansion off again. Without an operation snapshot_at stays unset and its key is left out.
  if (working.operation) {
    r.operation = std::move(working.operation);
    r.snapshot_at = working.snapshot->snapshot_at;
    r.expandable = false;
  }
  // Moved last: working.snapshot is empty afterwards, and the lines above still read through it.
  r.snapshot = std::move(working.snapshot);
}

}  // namespace

DiffReply view_diff_job(const state::AppState& state, state::RepoState& repo, const DiffQuery& query,
                        ViewKind kind) {
  const Config& config = *state.config;
  DiffReply r;
  const views::ViewRef ref = views::view_ref_from_query(query.kind, query.key, query.branch);
  // A commit's diff names its commit: it is loaded while the view is resolved.
  views::CommitView commit;
  if (kind == ViewKind::Commit) {
    commit = views::load_commit_view(repo, ref, config.commit_diff_limits);
    r.view = commit.view;
  } else {
    r.view = views::resolve_view(repo, ref, *state.db.pool);
  }
  r.head = r.view.head;
  r.base = r.view.base;
  r.compare_branch = r.view.compare_branch;
  // Set before the filler runs, because working_files may still turn expandable off. Tree and disk
  // views list files without a comparison.
  r.expandable = kind != ViewKind::Tree && kind != ViewKind::Disk;
  r.commentable = kind != ViewKind::Working;
  // Judged on the key as the client sent it, not on r.view.key, since the cache header applies to
  // the URL that was asked for.
  r.immutable = names_fixed_commits(repo, kind, query.key, r.view);
  // Only a branch view reports this. Without an upstream stale_base stays unset; a count of 0
  // behind is passed on as it is.
  if (kind == ViewKind::Branch && r.compare_branch) {
    if (auto upstream = git::upstream_of(repo.path, *r.compare_branch)) {
      r.stale_base = diff_json::StaleBase{upstream->name, upstream->behind};
    }
  }
  switch (kind) {
    case ViewKind::Branch:
    case ViewKind::BranchPair:
    case ViewKind::CommitPair:
    case ViewKind::Range:
      committed_range(r, repo, config);
      break;
    case ViewKind::Commit:
      // `commit` stays in scope until the function returns, so the borrowed pointer is valid for
      // the whole call.
      committed_commit(r, commit.diff.get());
      break;
    case ViewKind::Tree:
      tree_files(r, repo, config);
      break;
    case ViewKind::Disk:
      disk_files(r, state, repo);
      break;
    case ViewKind::Working:
      working_files(r, repo, config);
      break;
  }
  return r;
}

std::string write_diff_reply(const DiffReply& r) {
  std::string out;
  // Room for the parts and the fields around them, so the text grows only once.
  out.reserve(r.parts ? 2048 + r.parts->files.size() + r.parts->commits.size() : http::kReplyBufferRoom);
  json_fields::JsonObject obj = json_fields::begin_object(out);
  const std::optional<std::string_view> branch =
      r.view.branch ? std::optional<std::string_view>(*r.view.branch) : std::nullopt;
  // Has to be written before the prepared parts: their text starts with a comma and needs a field
  // in front of it.
  json_fields::write_view_field(obj, view_kind_text(r.view.kind), r.view.key, branch);
  json_fields::write_str_field(obj, "label", view_label(r.view));
  if (r.parts) {
    // Appended straight to the buffer that obj writes to. The text already holds the added folders
    // and the file count, which the other branch writes itself.
    out += r.parts->files;
  } else {
    json_fields::write_array_field(obj, "files", r.files, write_file_entry);
    if (!r.added_folders.empty()) json_fields::write_str_list_field(obj, "added_folders", r.added_folders);
    json_fields::write_usize_field(obj, "file_count", r.files.size());
  }
  // Pointers to the optionals, so the loop can skip the unset ones. The table's order is the order
  // of the keys.
  const std::pair<const char*, const std::optional<std::string>*> ids[] = {
      {"head", &r.head},
      {"base", &r.base},
      {"head_short", &r.head_short},
      {"base_short", &r.base_short},
      {"compare_branch", &r.compare_branch}};
  for (const auto& [key, value] : ids) {
    if (*value) json_fields::write_str_field(obj, key, **value);
  }
  // The writer would put null for an absent value; the test here leaves the key out instead. The
  // same holds for the truncation, index and operation fields below.
  if (r.stale_base) diff_json::write_stale_base_field(obj, r.stale_base);
  if (r.parts) {
    // Empty when the diff has no commits, so the key disappears here just as it does in the branch
    // below.
    out += r.parts->commits;
  } else if (!r.commits.empty()) {
    diff_json::write_commits_field(obj, r.commits);
  }
  if (r.truncated) diff_json::write_truncation_field(obj, r.truncated);
  // A clean worktree has no rows to map: the key is left out, not written empty.
  if (r.snapshot && !r.snapshot->diff.files.empty()) {
    diff_json::write_rows_by_path(obj, r.snapshot->diff.files);
  }
  json_fields::write_bool_field(obj, "expandable", r.expandable);
  json_fields::write_bool_field(obj, "commentable", r.commentable);
  if (r.index) diff_json::write_index_field(obj, r.index);
  if (r.operation) diff_json::write_operation_field(obj, r.operation);
  if (r.snapshot_at) json_fields::write_str_field(obj, "snapshot_at", *r.snapshot_at);
  json_fields::end_object(obj);
  return out;
}

// The arguments are taken by value because the coroutine's frame must own them while it is
// suspended.
boost::asio::awaitable<http::HttpResponse> get_diff(std::shared_ptr<state::AppState> state,
                                              std::string slug, DiffQuery query) {
  const std::optional<ViewKind> kind = view_kind_from_str(query.kind);
  if (!kind) throw ApiError::bad_request("unknown view kind '" + query.kind + "'");
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // The copied shared pointers keep the state and the repository alive on the blocking thread for
  // as long as the job runs.
  auto job = [state, repo, query, view_kind = *kind] {
    DiffReply reply = view_diff_job(*state, *repo, query, view_kind);
    // Written on the blocking thread: a large reply must not hold the event loop.
    return std::make_pair(write_diff_reply(reply), reply.immutable);
  };
  auto [body, immutable] = co_await run_blocking(std::move(job));
  http::HttpResponse response = http::json_body_response(std::move(body));
  response.set(boost::beast::http::field::cache_control, immutable ? kImmutable : "no-store");
  co_return response;
}

void diff_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  // The handler's copy of `state` keeps the application state alive as long as the route exists.
  router.api(boost::beast::http::verb::get, "/r/{slug}/diff", [state](http::RequestContext& ctx) {
    return get_diff(state, ctx.param("slug"), ctx.query<DiffQuery>());
  });
}

}  // namespace qm::api::diff
