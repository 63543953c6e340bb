/*
 * Runs a code search and writes its result as JSON. The handler sends a working-tree search to the
 * index and any other kind to a search that reads the view's own files, either from git or from
 * disk. That second path filters and orders the candidate paths, reads their texts in runs,
 * matches one run on workers while the next is read, and collects the hits in candidate order.
 * Positions tie everything together: the text at place i of a run belongs to the candidate at the
 * run's start plus i, so an unreadable file still holds its place.
 */
#include "api/tree/tree_search.h"

#include <boost/beast/http/verb.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "api/blocking.h"
#include "api/diff_json.h"
#include "api/repo_lookup.h"
#include "api/tree/tree.h"
#include "base/whitespace.h"
#include "diff/diff_types.h"
#include "git/blob_batch.h"
#include "git/files.h"
#include "git/location.h"
#include "http/responses.h"
#include "index/file_batch.h"
#include "index/index_state.h"
#include "index/language_for_path.h"
#include "index/line_match.h"
#include "index/search_rank.h"
#include "index/search_terms.h"
#include "index/text_match_workers.h"
#include "store/index_reads.h"
#include "views/load_view_diff.h"
#include "views/worktree_location.h"

namespace qm::api::tree {

namespace {

void write_hit(std::string& out, const index::search::SearchHit& hit) {
  // Pieces are converted to the diff's segment type so that search hits and diffs share one writer
  // for highlighted text.
  std::vector<diff::Segment> pieces;
  pieces.reserve(hit.text.size());
  for (const index::search::TextPiece& p : hit.text) pieces.push_back({p.highlighted, p.text});
  auto obj = json_fields::begin_object(out);
  json_fields::write_u64_field(obj, "line", hit.line);
  diff_json::write_joined_text(obj, "text", pieces);
  // Written only when true; a reader takes a missing key as false. The same holds for path_match
  // below.
  if (hit.clipped) json_fields::write_bool_field(obj, "clipped", true);
  json_fields::end_object(obj);
}

void write_file(std::string& out, const index::search::SearchFile& file) {
  auto obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "path", file.path);
  json_fields::write_array_field(obj, "hits", file.hits, write_hit);
  // Counts the file's matches as the search reported them, which need not equal the number of hits
  // listed.
  json_fields::write_u64_field(obj, "total", file.total);
  json_fields::write_lang_field(obj, file.lang);
  if (file.path_match) json_fields::write_bool_field(obj, "path_match", true);
  json_fields::end_object(obj);
}

// Files are read in runs of 256 paths first, each next run twice as long up
// to 2048, and at most 32 MiB of text: a search that soon finds its 300 files
// reads little past them. The matching of one run goes on while the next is
// read, so at most two runs of text are held. A commit's files come from one
// git run for the whole search, stopped once the reply is full; files on disk
// are read run by run.
constexpr std::size_t kFirstReadRun = 256;
constexpr std::size_t kLongestReadRun = 2048;
constexpr std::uint64_t kReadRunBytes = 32ull << 20;

}  // namespace

SearchParams SearchParams::from_query(http::QueryReader& q) {
  SearchParams p;
  // A missing q becomes an empty query instead of an error; a view search answers that with no
  // files.
  p.query.q = q.optional_str("q").value_or(std::string());
  p.query.case_sensitive = q.optional_bool("case").value_or(false);
  p.query.whole_word = q.optional_bool("word").value_or(false);
  p.query.path = q.optional_name("path", http::NameKind::FilePath);
  p.query.limit = q.optional_u64("limit");
  p.query.kind = q.optional_str("kind");
  p.query.key = q.optional_name("key", http::NameKind::ViewKey);
  p.query.branch = q.optional_name("branch", http::NameKind::Branch);
  return p;
}

void write_search_result(json_fields::JsonObject& obj, const index::search::SearchResult& result) {
  json_fields::write_str_field(obj, "query", result.query);
  json_fields::write_array_field(obj, "files", result.files, write_file);
  // Counts the files listed in this reply, while match_count comes from the search and sums the
  // files' totals in a view search.
  json_fields::write_usize_field(obj, "file_count", result.files.size());
  json_fields::write_u64_field(obj, "match_count", result.match_count);
  json_fields::write_bool_field(obj, "truncated", result.truncated);
  json_fields::write_u64_field(obj, "took_ms", result.took_ms);
  write_index_entry(obj, result.index);
  if (result.hint) json_fields::write_str_field(obj, "hint", *result.hint);
}

index::search::SearchResult search_index_job(const store::IndexDb& index_db,
                                             const index::search::SearchRepo& repo,
                                             const index::search::SearchQuery& query,
                                             std::uint64_t max_file_bytes) {
  return store::read_index(index_db, [&](sqlite::Connection& conn) {
    return index::search::search_index(conn, repo, index_db.word_tokenizer(), query,
                                       max_file_bytes);
  });
}

// Loads the view's paths, narrows and orders them, then searches their texts until the candidates
// run out or the reply is full. It blocks on the databases, git and the disk, so it belongs in a
// blocking job.
index::search::SearchResult search_view_job(const state::AppState& state, const state::RepoState& repo,
                                            const views::ViewRef& view,
                                            const index::search::SearchQuery& query,
                                            std::size_t index_max_files,
                                            std::uint64_t max_read_bytes) {
  namespace search = index::search;
  const Config& config = *state.config;
  const DiffLimits& limits =
      view.kind == "working" ? config.worktree_diff_limits : config.commit_diff_limits;
  views::ViewDiffPaths loaded =
      views::load_view_diff(repo, config, view, limits, index_max_files, *state.db.pool);
  // Committed views are read with git in the repository's own checkout.
  const git::RepoLocation location =
      views::worktree_location(config, repo, loaded.view.head ? std::string() : loaded.view.key);
  // The clock starts after the view is loaded, so took_ms leaves out the time spent on its diff.
  const auto start = std::chrono::steady_clock::now();
  search::SearchResult result;
  result.query = std::string(base::trim_unicode_whitespace(query.q));
  const std::vector<std::string> terms = search::split_query_terms(result.query);
  // Read before the empty-query return, so even an empty search reports how far the index has
  // come.
  result.index = store::read_index(
      state.index_db, [&](sqlite::Connection& conn) { return index::read_index_state(conn, repo.id); });
  if (result.query.empty()) return result;
  // Files past the view's cut were never read: the answer may miss some.
  result.truncated = loaded.cut;

  // The path filter runs first, so only the remaining files are ordered and read. From here on the
  // order is fixed, because runs refer to candidates by position.
  std::vector<std::string> candidates = search::filter_by_path(std::move(loaded.paths), query.path);
  search::order_candidates(candidates, terms);
  // Absent texts: a file that cannot be read, is binary or too large, or was
  // deleted by the view's diff.
  // A commit's files are asked of git by blob id, listed in one run.
  const index::tags::ScanSource source =
      loaded.view.head
          ? index::tags::with_blob_ids(index::tags::ScanSource::revision(location, *loaded.view.head))
          : index::tags::ScanSource::disk(location.work_tree);
  // Adds the files of one matched run that starts at candidate `from`; false
  // once the reply is full (truncated when any candidate is left after it).
  auto collect = [&](std::size_t from, std::vector<search::FileMatches> matched) {
    for (std::size_t i = 0; i < matched.size(); ++i) {
      // Reached when the reply filled up earlier and a candidate is still left. It counts as
      // truncated without looking at that candidate's hits, so the flag means that files may be
      // missing, not that they surely are.
      if (result.files.size() >= search::MAX_FILE_CAP) {
        result.truncated = true;
        return false;
      }
      search::FileMatches& matches = matched[i];
      if (matches.hits.empty()) continue;
      result.match_count += matches.total;
      search::SearchFile file;
      // The language must be taken first, since the next line moves the path out of the
      // candidates. No later step reads that entry again.
      file.lang = index::language_for_path(candidates[from + i]);
      file.path = std::move(candidates[from + i]);
      file.hits = std::move(matches.hits);
      file.total = matches.total;
      result.files.push_back(std::move(file));
    }
    // Covers a reply that fills within the last places of a run: with a run of 512 from candidate
    // 256, 768 are done, so 1000 candidates mean truncated and 768 do not.
    if (result.files.size() >= search::MAX_FILE_CAP && from + matched.size() < candidates.size()) {
      result.truncated = true;
      return false;
    }
    return true;
  };
  std::size_t run_paths = kFirstReadRun;
  // Null when the source is the disk. A revision without blob ids also takes the run-by-run branch
  // below.
  const auto* rev = std::get_if<index::tags::ScanSource::Revision>(&source.where);
  if (rev != nullptr && rev->blob_ids) {
    // One git run for the whole search: each run of texts is matched while
    // the next arrives, and git stops once the reply is full.
    std::vector<std::string> ids;
    ids.reserve(candidates.size());
    for (const std::string& path : candidates) {
      const auto it = rev->blob_ids->find(path);
      // A path without a blob id still gets an entry, which keeps ids in step with the candidates;
      // leaving it out would shift every later text onto the wrong path.
      ids.push_back(it == rev->blob_ids->end() ? std::string() : it->second);
    }
    std::vector<std::optional<std::string>> reading;
    std::uint64_t reading_bytes = 0;
    std::size_t reading_from = 0;
    std::vector<std::optional<std::string>> matching;
    std::size_t matching_from = 0;
    // Empty until the first run is handed over and again after each settle, so settling twice
    // collects a run only once.
    std::optional<search::TextMatchWorkers> workers;
    bool open = true;
    // Waits for the run being matched and adds its files. collect stands on the left of the && so
    // that it is called in any case, and open stays false once it has become false.
    auto settle = [&] {
      if (workers) {
        open = collect(matching_from, workers->finish()) && open;
        workers.reset();
      }
    };
    // Turns the run just read into the run being matched. settle must come first, as collect needs
    // the old matching_from to find the paths of the run before.
    auto hand_over = [&] {
      settle();
      if (!open) return false;
      matching = std::move(reading);
      // With full runs of 256 and 512 paths, the first hand-over sets matching_from to 0 and
      // reading_from to 256, the second sets them to 256 and 768. The size is taken from matching
      // because reading has already been moved from.
      matching_from = reading_from;
      reading_from += matching.size();
      reading = {};
      reading_bytes = 0;
      workers.emplace(matching, terms, query.case_sensitive, query.whole_word);
      run_paths = std::min(run_paths * 2, kLongestReadRun);
      return true;
    };
    // The texts are counted by position, so this relies on one callback per id, in the order of
    // ids. Returning false ends the stream.
    git::stream_blobs_by_id(rev->location, ids, max_read_bytes,
                            [&](std::optional<std::string> text) {
                              if (text) reading_bytes += text->size();
                              reading.push_back(std::move(text));
                              // A run ends at whichever limit is met first. The size is tested
                              // after the text is added, so a run can pass the byte limit by its
                              // last file; an absent text adds to the count but not to the bytes.
                              if (reading.size() < run_paths && reading_bytes < kReadRunBytes) {
                                return true;
                              }
                              return hand_over();
                            });
    // The stream usually ends in the middle of a run, and that rest is still to be matched. When
    // the reply is already full, the texts left in reading are dropped instead.
    if (open && !reading.empty()) hand_over();
    settle();
  } else {
    auto read_run = [&](std::size_t from) {
      const std::span<const std::string> paths(candidates.data() + from,
                                               std::min(run_paths, candidates.size() - from));
      // Doubled only after the span is cut, so the first read asks for 256 paths, then 512, 1024
      // and 2048 from there on.
      run_paths = std::min(run_paths * 2, kLongestReadRun);
      return index::tags::read_blobs_within(source, paths, max_read_bytes, kReadRunBytes);
    };
    std::vector<std::optional<std::string>> texts;
    if (!candidates.empty()) texts = read_run(0);
    for (std::size_t run = 0; run < candidates.size();) {
      search::TextMatchWorkers workers(texts, terms, query.case_sensitive, query.whole_word);
      // Advances by the number of texts returned, not by the paths asked for, since the byte limit
      // can end a read early.
      const std::size_t next_run = run + texts.size();
      std::vector<std::optional<std::string>> upcoming;
      // Read while the workers match the current texts. If collect then finds the reply full, this
      // one run was read for nothing.
      if (next_run < candidates.size()) upcoming = read_run(next_run);
      if (!collect(run, workers.finish())) break;
      run = next_run;
      texts = std::move(upcoming);
    }
  }
  result.took_ms = search::elapsed_ms(start);
  return result;
}

boost::asio::awaitable<http::HttpResponse> search(std::shared_ptr<state::AppState> state, std::string slug,
                                            SearchParams params) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  index::search::SearchResult result;
  if (index::search::is_working_tree_kind(params.query.kind)) {
    auto job = [index_db = state->index_db,
                target = index::search::SearchRepo{repo->id, repo->path},
                query = std::move(params.query), limit = state->config->max_file_bytes] {
      return search_index_job(index_db, target, query, limit);
    };
    result = co_await run_blocking(std::move(job));
  } else {
    // Only reached with a kind present, as a missing one counts as the working tree; that makes
    // the dereference valid. The view is built before the next statement moves the query away.
    views::ViewRef view =
        views::view_ref_from_query(std::string(base::trim_unicode_whitespace(*params.query.kind)),
                                   params.query.key, params.query.branch);
    auto job = [state, repo, view = std::move(view), query = std::move(params.query)] {
      return search_view_job(*state, *repo, view, query, state->config->index_max_files,
                             state->config->max_file_bytes);
    };
    result = co_await run_blocking(std::move(job));
  }
  co_return http::json_object_response(
      [&result](json_fields::JsonObject& obj) { write_search_result(obj, result); });
}

void search_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  // The parameters are parsed before the coroutine is called, so a bad query string fails ahead of
  // the repository lookup.
  router.api(boost::beast::http::verb::get, "/r/{slug}/search", [state](http::RequestContext& ctx) {
    return search(state, ctx.param("slug"), ctx.query<SearchParams>());
  });
}

}  // namespace qm::api::tree
