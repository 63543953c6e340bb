/*
 * Answers a search in two stages: the index database names candidate paths, then the files on disk
 * decide which become results. Candidates come first from the full-text query and then from a LIKE
 * query over paths, with one `seen` set keeping each path once. They are filtered, ordered and
 * read one by one until the file cap is reached. Since the lines come from the checkout and not
 * from the index, a candidate whose text no longer matches is dropped unless its path holds the
 * query words.
 */
#include "index/search_index.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "git/files.h"
#include "index/language_for_path.h"
#include "index/path_search.h"
#include "index/search_rank.h"
#include "index/search_terms.h"
#include "os/beneath.h"
#include "runtime/log.h"
#include "sqlite/sqlite_error.h"

namespace qm::index::search {

namespace {

constexpr std::string_view kSearchTarget = "veld_mark::index::search";
constexpr std::uint64_t kNameCandidatesMax = 10000;

// The query in double quotes, its quotes and backslashes escaped; the log
// itself escapes control characters.
std::string quoted_for_log(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Words split at white space; double quotes stay part of a word. Each word
// once, in first-seen order.
std::vector<std::string> path_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) {
      words.push_back(word);
    }
    // Cleared for a repeated word as well, or the next word would be appended to it.
    word.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8(text, pos);
    // Invalid bytes never split a word; they are copied into it unchanged.
    if (step.valid && base::is_unicode_whitespace(step.code_point)) {
      end_word();
    } else {
      word.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  end_word();
  return words;
}

// Escapes the LIKE wildcards so they match literally: a_b becomes %a\_b%. The query must name the
// backslash in its ESCAPE clause for this to work.
std::string like_pattern(std::string_view word) {
  std::string out = "%";
  for (const char c : word) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Paths holding every word, shortest first.
std::vector<std::string> name_candidates(sqlite::Connection& conn, std::int64_t repo_id,
                                         const std::vector<std::string>& words,
                                         std::uint64_t limit) {
  // With no words the WHERE clause would end in a bare AND, which SQLite rejects.
  if (words.empty() || words.size() > MAX_NAME_WORDS) return {};
  std::string where;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) where += " AND ";
    where += "path LIKE ? ESCAPE '\\'";
  }
  auto st =
      conn.prepare(fmt::format("SELECT path FROM repo_file\n          WHERE repo_id = ? AND {}\n"
                               "          ORDER BY LENGTH(path), path\n          LIMIT ?",
                               where));
  // Placeholders are numbered by position, so the binding order must follow the SQL text:
  // repository, one pattern per word, limit. With two words the limit is parameter 4.
  int index = 1;
  st.bind(index++, repo_id);
  for (const std::string& w : words) st.bind(index++, like_pattern(w));
  st.bind(index, static_cast<std::int64_t>(limit));
  std::vector<std::string> paths;
  while (st.step()) paths.push_back(st.text(0));
  return paths;
}

// Whether every word occurs in `path`, ASCII letters compared without case:
// the name query's own rule (SQLite's LIKE), for candidates it did not list.
bool path_holds_words(std::string_view path, const std::vector<std::string>& words) {
  // Without this the loop would accept any path when there are no words.
  if (words.empty()) return false;
  for (const std::string& w : words) {
    const auto hit = std::search(path.begin(), path.end(), w.begin(), w.end(), [&](char a, char b) {
      return base::ascii_lower(a) == base::ascii_lower(b);
    });
    if (hit == path.end()) return false;
  }
  return true;
}

}  // namespace

// An absent limit takes the default, and 0 becomes 1, so the result loop always has room for a
// file.
std::uint64_t file_cap(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(DEFAULT_FILE_CAP), 1, MAX_FILE_CAP);
}

// An absent or blank kind counts as the working tree; "disk" is compared with case.
bool is_working_tree_kind(const std::optional<std::string>& kind) {
  if (!kind) return true;
  const std::string_view trimmed = base::trim_unicode_whitespace(*kind);
  return trimmed.empty() || trimmed == "disk";
}

// Keeps the paths that contain the trimmed filter as a substring, both sides lower-cased. An
// absent or blank filter keeps everything, and the order is unchanged.
std::vector<std::string> filter_by_path(std::vector<std::string> paths,
                                        const std::optional<std::string>& filter) {
  if (!filter) return paths;
  const std::string_view trimmed = base::trim_unicode_whitespace(*filter);
  if (trimmed.empty()) return paths;
  const std::string needle = lowercase_text(trimmed);
  std::erase_if(paths, [&needle](const std::string& p) {
    return lowercase_text(p).find(needle) == std::string::npos;
  });
  return paths;
}

void order_candidates(std::vector<std::string>& paths, const std::vector<std::string>& terms) {
  // Keys once per path: lower-casing is the costly part.
  std::vector<std::pair<std::pair<int, int>, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& p : paths) {
    // Both keys are computed from `p` before the pair's constructor moves the string out.
    keyed.push_back({{name_match_key(p, terms), file_rank(p)}, std::move(p)});
  }
  // Only the keys are compared; stability keeps the incoming order among equals, so full-text
  // rank, then the name query's order, breaks ties.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].second);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A negative difference would become a huge number in the unsigned cast.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

SearchResult search_index(sqlite::Connection& conn, const SearchRepo& repo, bool word_tokenizer,
                          const SearchQuery& query, std::uint64_t max_file_bytes) {
  const auto start = std::chrono::steady_clock::now();
  SearchResult result;
  result.query = std::string(base::trim_unicode_whitespace(query.q));
  const std::vector<std::string> terms = split_query_terms(result.query);
  result.index = read_index_state(conn, repo.id);
  const std::uint64_t cap = file_cap(query.limit);
  // An empty query still reports the index state, because that was read above; it yields no files
  // and no hint.
  if (result.query.empty()) return result;

  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  if (const std::optional<std::string> match = fts_match_expr(result.query, word_tokenizer)) {
    try {
      // Asks for four times the cap, since the path filter or the reading of the file can still
      // drop candidates: a cap of 50 fetches up to 200.
      for (std::string& p : search_paths(conn, *match, repo.id, 4 * cap)) {
        if (seen.insert(p).second) candidates.push_back(std::move(p));
      }
    } catch (const sqlite::SqliteError& e) {
      // Damage is the caller's to repair (the index is rebuilt); any other
      // failure narrows the search to names, and is worth a warning.
      if (sqlite::is_corruption(e)) throw;
      logging::write(
          logging::Level::Warn, kSearchTarget,
          fmt::format("fts match failed for {}: {}", quoted_for_log(result.query), e.what()));
      result.hint = "Searching file names only.";
    }
  } else {
    // Without a match expression only the name query below supplies candidates.
    result.hint =
        fmt::format("Type at least {} characters to search file contents.", word_tokenizer ? 2 : 3);
  }

  std::unordered_set<std::string> name_only;
  // Twenty times the cap up to a ceiling of 10000, which a cap of 500 reaches.
  const std::uint64_t name_limit = std::min(20 * cap, kNameCandidatesMax);
  const std::vector<std::string> words = path_words(result.query);
  for (std::string& p : name_candidates(conn, repo.id, words, name_limit)) {
    // Only paths the full-text query did not return enter `name_only`; `insert` copies the string,
    // so it can be moved afterwards.
    if (seen.insert(p).second) {
      name_only.insert(p);
      candidates.push_back(std::move(p));
    }
  }

  // Filtering comes first so that no sort keys are computed for paths that are dropped.
  candidates = filter_by_path(std::move(candidates), query.path);
  order_candidates(candidates, terms);

  // The index state replaces any hint set above, and an unfinished first scan takes precedence
  // over a partial index.
  if (!result.index.first_scan_done) {
    result.hint = "Still indexing this repository \u2014 results will fill in.";
  } else if (result.index.partial) {
    result.hint = fmt::format("Search covers {} of {} files (index limit reached).",
                              result.index.files_indexed, result.index.files_total);
  }

  const os::Folder root(repo.checkout);
  for (std::string& path : candidates) {
    // Tested before a further candidate is read, so `truncated` means at least one was left
    // unexamined. Exactly `cap` results with no candidate left over is not truncated.
    if (result.files.size() >= cap) {
      result.truncated = true;
      break;
    }
    FileMatches matches;
    // If the checkout cannot be opened, or the content is not text, `matches` stays empty and the
    // file can only be listed by name.
    if (root) {
      git::DiskContent content = git::read_disk_content(root, path, max_file_bytes);
      if (content.kind == git::DiskContent::Kind::Text) {
        matches = match_lines(content.text, terms, query.case_sensitive, query.whole_word);
      }
    }
    // A file whose path holds the words is never dropped: the full-text table
    // indexes paths too, so its name alone can make it a content candidate.
    const bool by_name =
        name_only.contains(path) ||
        (matches.hits.empty() && words.size() <= MAX_NAME_WORDS && path_holds_words(path, words));
    if (matches.hits.empty() && !by_name) continue;
    // Adds the full total, which can exceed the number of hits kept for the file; files that were
    // skipped add nothing.
    result.match_count += matches.total;
    SearchFile file;
    file.lang = language_for_path(path);
    // Moved only after the language and `by_name` have been worked out from it.
    file.path = std::move(path);
    file.hits = std::move(matches.hits);
    file.total = matches.total;
    file.path_match = by_name;
    result.files.push_back(std::move(file));
  }
  result.took_ms = elapsed_ms(start);
  return result;
}

}  // namespace qm::index::search
