#pragma once
// The code search over a repository's working tree: candidate files from the
// index's full-text table and from path words, ordered by name key and kind,
// then read from disk as they are now and matched line by line. The search
// text, its options and the reply records are shared with the search of other
// views, which reads a view's files instead of the index's candidates.
//
// search_index runs on a blocking job with one index-database connection; it
// only reads (no transaction), so it runs beside the indexer's passes. Database
// failures of the state read and of the name query are thrown (SqliteError); a
// failing full-text query only narrows the search to names, with a hint and a
// warning, unless the failure is damage to the file, which is thrown so that
// the caller has the index rebuilt (store::read_index).
//
// A file whose path holds every word of the query is never dropped for want of
// content hits: it is listed with path_match, as a name-only candidate is.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_state.h"
#include "index/line_match.h"
#include "sqlite/connection.h"

namespace qm::index::search {

struct SearchQuery {
  std::string q;
  bool case_sensitive = false;
  bool whole_word = false;
  std::optional<std::string> path;     // keep paths holding this, case ignored
  std::optional<std::uint64_t> limit;  // most files (working tree only)
  std::optional<std::string> kind;     // the view; absent, blank or "disk": the working tree
  std::optional<std::string> key;
  std::optional<std::string> branch;
};

struct SearchFile {
  std::string path;
  std::vector<SearchHit> hits;
  std::uint64_t total = 0;
  std::optional<std::string_view> lang;
  bool path_match = false;  // found by its name alone
};

struct SearchResult {
  std::string query;  // the trimmed search text
  std::vector<SearchFile> files;
  std::uint64_t match_count = 0;
  bool truncated = false;  // candidates remained once the file cap was reached
  std::uint64_t took_ms = 0;
  IndexState index;
  std::optional<std::string> hint;
};

inline constexpr std::uint64_t DEFAULT_FILE_CAP = 60;
inline constexpr std::uint64_t MAX_FILE_CAP = 300;
// Above this many path words the name query is skipped: one placeholder and
// one LIKE per word would otherwise meet SQLite's variable limit.
inline constexpr std::size_t MAX_NAME_WORDS = 32;

// `limit` as the number of files a working-tree search may list: 60 when
// absent, at least 1, at most 300.
std::uint64_t file_cap(std::optional<std::uint64_t> limit);

// True when `kind`, trimmed, names the working tree rather than another view.
bool is_working_tree_kind(const std::optional<std::string>& kind);

// The candidate paths that hold the (trimmed) path filter, case ignored; all
// of them when the filter is absent or blank.
std::vector<std::string> filter_by_path(std::vector<std::string> paths,
                                        const std::optional<std::string>& filter);

// Stable: by name_match_key, then file_rank.
void order_candidates(std::vector<std::string>& paths, const std::vector<std::string>& terms);

// Whole milliseconds since `start`; 0 when the clock reads earlier.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

struct SearchRepo {
  std::int64_t id = 0;
  std::filesystem::path checkout;
};

// Candidate files are read up to `max_file_bytes`; a larger one has no hits.
SearchResult search_index(sqlite::Connection& conn, const SearchRepo& repo, bool word_tokenizer,
                          const SearchQuery& query, std::uint64_t max_file_bytes);

}  // namespace qm::index::search
