/*
 * Answers two requests for the rows of one file in a view: as the view's diff shows them, or with
 * the whole file as context. Both handlers share the same first checks, run a blocking job and
 * write the same JSON body. The plain job copies rows out of cached diffs, or splits file text for
 * tree and disk views, and reports whether the reply can be cached for good. The full job runs a
 * new one-file diff and consults the cached diffs only to learn a renamed file's old path.
 */
#include "api/diff/rows.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "api/blocking.h"
#include "api/diff_json.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/object_id.h"
#include "diff/diff_parser.h"
#include "git/command.h"
#include "git/diff_run.h"
#include "git/files.h"
#include "git/history.h"
#include "git/operations.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "index/language_for_path.h"
#include "views/blame_lookup.h"
#include "views/blob_at.h"
#include "views/cached_diffs.h"
#include "views/working_snapshot.h"
#include "views/worktree_location.h"

namespace qm::api::diff {
namespace {

using qm::diff::DiffFile;
using qm::diff::Row;

// Sent only when rows_job reports the result immutable. The age is 365 days in seconds, so a reply
// that could still change must not carry it.
constexpr const char* kImmutable = "private, max-age=31536000, immutable";

// An absent id passes: which ids are needed depends on the view kind, and required() checks that
// inside the jobs.
bool is_hex_id(const std::optional<std::string>& id) {
  return !id || base::is_object_id_or_abbreviation(*id);
}

// The kinds whose two ends both come from the query. A commit view is kept apart because /rows
// takes its base from the commit's own parent.
bool committed_pair(ViewKind kind) {
  return kind == ViewKind::Branch || kind == ViewKind::BranchPair ||
         kind == ViewKind::CommitPair || kind == ViewKind::Range;
}

// Returns a reference into the query, so the query must outlive it. `what` is the parameter's name
// as the message shows it.
const std::string& required(const std::optional<std::string>& value, const char* what) {
  if (!value) throw ApiError::bad_request(std::string(what) + " is required");
  return *value;
}

const DiffFile* find_file(const qm::diff::DiffSet& diff, std::string_view path) {
  for (const DiffFile& file : diff.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// For callers to whom an absent file is an error. The reference is good only while the diff is
// held, so callers keep the cached value in a local until the rows are copied.
const DiffFile& file_in(const qm::diff::DiffSet& diff, std::string_view path) {
  if (const DiffFile* file = find_file(diff, path)) return *file;
  throw ApiError::not_found("no such file in this diff: " + std::string(path));
}

// Copies out of a shared cached value; the value itself never changes.
std::vector<Row> rows_slice(const std::vector<Row>& rows) { return rows; }

std::string unreadable(std::string_view path) {
  return "binary or unreadable file: " + std::string(path);
}

// The whole-file diff of `path` (and the old path of a rename, so git pairs the
// two again), the file whose path is the query's; nothing when git shows none.
std::optional<DiffFile> whole_diff(const git::RepoLocation& location,
                                   const std::vector<std::string>& revisions, std::string_view path,
                                   const std::optional<std::string>& old_path,
                                   const DiffLimits& limits) {
  // Git joins hunks whose context meets, so this much context yields the file in one piece unless
  // an unchanged stretch is longer still.
  constexpr std::uint32_t kWholeFile = 1000000;
  return git::one_file_diff(location, revisions, path, old_path, limits, kWholeFile).file;
}

std::string missing(std::string_view path) { return "binary or missing file: " + std::string(path); }

// Empty in three cases: no diff at hand, file not in it, or file not renamed. The caller then
// diffs `path` alone.
std::optional<std::string> old_path_in(const qm::diff::DiffSet* diff, std::string_view path) {
  if (!diff) return std::nullopt;
  const DiffFile* file = find_file(*diff, path);
  return file ? file->old_path : std::nullopt;
}

std::string rows_body(const RowsQuery& query, const std::vector<Row>& rows) {
  std::string out;
  out.reserve(http::kReplyBufferRoom);
  json_fields::JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "path", query.path);
  json_fields::write_key(obj, "rows");
  // Writes the array straight into the buffer behind `obj`, so it must directly follow write_key;
  // a field written between the two would break the JSON.
  diff_json::write_rows(out, rows);
  if (auto lang = index::language_for_path(query.path)) {
    json_fields::write_str_field(obj, "lang", *lang);
  }
  json_fields::end_object(obj);
  return out;
}

}  // namespace

void check_object_ids(const RowsQuery& query) {
  if (!is_hex_id(query.head) || !is_hex_id(query.base)) {
    throw ApiError::bad_request("head and base must be resolved object ids");
  }
}

// Each branch fills `rows` and leaves `immutable` false unless the ids, or the blob itself, prove
// the content fixed. The blame lookups work on the copied rows, so the shared diff stays as it
// was.
RowsResult rows_job(const state::AppState& state, state::RepoState& repo, const RowsQuery& query,
                    ViewKind kind) {
  const Config& config = *state.config;
  const std::string& path = query.path;
  RowsResult out;
  if (committed_pair(kind)) {
    const std::string& head = required(query.head, "head");
    const std::string& base = required(query.base, "base");
    // One end that can move is enough to make the comparison change, so both ids must name fixed
    // commits. The same flag is handed to the diff lookup.
    out.immutable = views::names_fixed_commit(repo.path, head) &&
                    views::names_fixed_commit(repo.path, base);
    auto value = views::range_diff_of(repo, base, head, config.commit_diff_limits, out.immutable);
    out.rows = rows_slice(file_in(value->diff, path).rows);
    views::blame_lookup(repo, path, out.rows, base, head);
    return out;
  }
  switch (kind) {
    case ViewKind::Commit: {
      const std::string& head = required(query.head, "head");
      out.immutable = views::names_fixed_commit(repo.path, head);
      // `query.base` plays no part here: the parent recorded with the diff is used for blame, and
      // it is empty for a root commit.
      auto value = views::commit_diff_at(repo, head, config.commit_diff_limits, out.immutable);
      out.rows = rows_slice(file_in(value->diff, path).rows);
      views::blame_lookup(repo, path, out.rows, value->parent, head);
      return out;
    }
    case ViewKind::Tree: {
      const std::string& head = required(query.head, "head");
      auto value = views::blob_at(repo, head, path, config.max_file_bytes);
      // The blob was found but has no text to split into rows, so the view is refused instead of
      // shown empty.
      if (!value->text) throw ApiError::unsupported(unreadable(path));
      out.rows = qm::diff::split_lines(*value->text);
      // Here the blob lookup itself says whether `head` was fixed, so no separate check of the id
      // is made.
      out.immutable = value->pinned;
      return out;
    }
    case ViewKind::Disk: {
      // Disk content can change at any time, so this branch returns with `immutable` still false.
      if (auto text = git::read_disk_text(repo.path, path, config.max_file_bytes)) {
        out.rows = qm::diff::split_lines(*text);
        return out;
      }
      // With no text to show, the string read_disk_file returns becomes the refusal's message.
      throw ApiError::unsupported(git::read_disk_file(repo.path, path, config.max_file_bytes));
    }
    case ViewKind::Working: {
      // The key picks the worktree, and the same key then names its snapshot. Head and base are
      // not read for this kind.
      const git::RepoLocation location = views::worktree_location(config, repo, query.key);
      const views::WorkingView working =
          views::working_snapshot(repo, query.key, location, config.worktree_diff_limits);
      // Copied while `working` still holds the snapshot that owns these rows.
      out.rows = rows_slice(file_in(working.snapshot->diff, path).rows);
      return out;
    }
    default:
      break;
  }
  // Reached only by a kind that neither the pair branch nor the switch handles; a new view kind
  // ends here until it is given a branch.
  throw ApiError::internal("unhandled view kind");
}

namespace {

// Works in two steps: the cached diff is asked only for the old path, then git diffs the file
// again with full context. Any kind other than Commit is treated as a base and head pair.
std::vector<Row> committed_full(const Config& config, state::RepoState& repo,
                                const RowsQuery& query, ViewKind kind) {
  const std::string& path = query.path;
  std::string base, head;
  std::optional<std::string> old_path;
  // The cached diff the rows came from knows whether the file was renamed.
  if (kind == ViewKind::Commit) {
    head = required(query.head, "head");
    // An absent base means the empty tree, so the file's lines all come out as added, as suits a
    // root commit.
    base = query.base.value_or(std::string(git::EMPTY_TREE_ID));
    auto value = views::commit_diff_at(repo, head, config.commit_diff_limits,
                                       views::names_fixed_commit(repo.path, head));
    // The old path is copied out, so it stays good after `value` is released at the end of this
    // block.
    old_path = old_path_in(&value->diff, path);
  } else {
    base = required(query.base, "base");
    head = required(query.head, "head");
    // Pinned under the same condition as in rows_job, so both endpoints ask for the cached diff in
    // the same way.
    const bool pinned =
        views::names_fixed_commit(repo.path, head) && views::names_fixed_commit(repo.path, base);
    auto value = views::range_diff_of(repo, base, head, config.commit_diff_limits, pinned);
    old_path = old_path_in(&value->diff, path);
  }
  std::optional<DiffFile> file = whole_diff(git::RepoLocation{repo.path, std::nullopt},
                                            {base, head}, path, old_path,
                                            config.commit_diff_limits);
  if (!file) throw ApiError::not_found(missing(path));
  // The explicit move matters: `file->rows` is a member, which a return statement would otherwise
  // copy.
  return std::move(file->rows);
}

std::vector<Row> working_full(const Config& config, state::RepoState& repo,
                              const RowsQuery& query) {
  const std::string& path = query.path;
  const git::RepoLocation location = views::worktree_location(config, repo, query.key);
  // Comes before any diff is run, so a refusal costs no further git work.
  git::refuse_during_operation(location);
  // May be empty when no snapshot is cached, in which case a rename is not paired. An outdated
  // snapshot can affect only that pairing, since the rows are read again from git.
  auto last = repo.snapshot_cache.get(query.key);
  // A single revision makes git compare it with the working tree, so staged and unstaged changes
  // both show. The empty tree stands in for a missing head.
  std::optional<DiffFile> file =
      whole_diff(location, {git::head_or_empty_tree(location)}, path,
                 old_path_in(last ? &last->diff : nullptr, path), config.worktree_diff_limits);
  // Not tracked: the file as it is on disk, wholly added.
  if (!file) {
    // Git's diff leaves out untracked files, so this one is read from the worktree directly, under
    // the same row limit setting as other worktree diffs.
    file = git::whole_file_diff(location.work_tree, path,
                                config.worktree_diff_limits.max_file_rows);
  }
  // Reached empty only when both the diff and the direct read gave nothing.
  if (!file) throw ApiError::not_found(missing(path));
  return std::move(file->rows);
}

}  // namespace

std::vector<Row> rows_full_job(const state::AppState& state, state::RepoState& repo,
                               const RowsQuery& query, ViewKind kind) {
  // Refused before any git call. It also keeps these kinds out of committed_full, which would take
  // them for a pair and ask for a base.
  if (kind == ViewKind::Tree || kind == ViewKind::Disk) {
    throw ApiError::bad_request("this view already shows whole files \u2014 nothing to expand");
  }
  try {
    if (kind == ViewKind::Working) return working_full(*state.config, repo, query);
    return committed_full(*state.config, repo, query, kind);
  } catch (const git::GitError& e) {
    // Git failures from either path become API errors here, so the two helpers need no handling of
    // their own.
    throw git::reply_error(e);
  }
}

namespace {

// The first checks both endpoints share, in their order.
boost::asio::awaitable<std::pair<std::shared_ptr<state::RepoState>, ViewKind>> checked(
    const state::AppState& state, std::string slug, const RowsQuery& query) {
  // `state` and `query` are references held across this suspension. That works because both
  // handlers await this coroutine at once and own the objects in their frames.
  std::shared_ptr<state::RepoState> repo = co_await resolve_repo(state, std::move(slug));
  const std::optional<ViewKind> kind = view_kind_from_str(query.kind);
  if (!kind) throw ApiError::bad_request("unknown view kind '" + query.kind + "'");
  check_object_ids(query);
  co_return std::make_pair(std::move(repo), *kind);
}

}  // namespace

boost::asio::awaitable<http::HttpResponse> get_rows(std::shared_ptr<state::AppState> state,
                                              std::string slug, RowsQuery query) {
  const auto [repo, kind] = co_await checked(*state, std::move(slug), query);
  // Copies the pointer, query and kind into the job. Though the captures are const, the pointer
  // still gives the mutable repository that rows_job needs for its caches.
  auto job = [state, repo = repo, query, kind = kind] {
    RowsResult result = rows_job(*state, *repo, query, kind);
    // The JSON is built inside the job, so only the finished text and the flag travel back and the
    // rows are freed there.
    return std::make_pair(rows_body(query, result.rows), result.immutable);
  };
  auto [body, immutable] = co_await run_blocking(std::move(job));
  http::HttpResponse response = http::json_body_response(std::move(body));
  response.set(boost::beast::http::field::cache_control, immutable ? kImmutable : "no-store");
  co_return response;
}

boost::asio::awaitable<http::HttpResponse> get_rows_full(std::shared_ptr<state::AppState> state,
                                                   std::string slug, RowsQuery query) {
  const auto [repo, kind] = co_await checked(*state, std::move(slug), query);
  // Nothing but the body comes back: the full job has no immutable flag to report, as its rows are
  // worked out anew on each request.
  auto job = [state, repo = repo, query, kind = kind] {
    return rows_body(query, rows_full_job(*state, *repo, query, kind));
  };
  co_return http::json_body_response(co_await run_blocking(std::move(job)));
}

void rows_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  // Both routes read the same RowsQuery, so a client can go from the diff's rows to the full file
  // by changing only the path of the request.
  router.api(boost::beast::http::verb::get, "/r/{slug}/rows", [state](http::RequestContext& ctx) {
    return get_rows(state, ctx.param("slug"), ctx.query<RowsQuery>());
  });
  router.api(boost::beast::http::verb::get, "/r/{slug}/rows/full", [state](http::RequestContext& ctx) {
    return get_rows_full(state, ctx.param("slug"), ctx.query<RowsQuery>());
  });
}

}  // namespace qm::api::diff
