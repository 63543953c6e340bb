#include "index/fts_candidates.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/orderings.h"
#include "base/utf8.h"
#include "index/path_search.h"
#include "index/search_terms.h"
#include "store/index_db.h"
#include "store/index_reads.h"

namespace qm::index {
namespace {

constexpr std::uint64_t kEveryMatch = std::numeric_limits<std::uint64_t>::max();

// The view's paths with the ranked ones first, best first; the rest keep their order.
std::vector<std::string> ranked_first(std::vector<std::string> paths,
                                      std::vector<std::string> ranked) {
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < ranked.size(); ++i) position.emplace(std::move(ranked[i]), i);
  std::stable_sort(paths.begin(), paths.end(), [&position](const std::string& a, const std::string& b) {
    return ordering::by_table_position(a, b, position);
  });
  return paths;
}

// The name as one trigram phrase, when the index can tell files lacking it.
std::optional<std::string> absence_phrase(const state::AppState& state, std::string_view name) {
  if (state.index_db.word_tokenizer() || !base::is_valid_utf8(name)) return std::nullopt;
  // A shorter phrase has no trigram to look up; a NUL would end the text the
  // tokenizer sees.
  const auto chars = std::count_if(name.begin(), name.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (chars < 3 || name.find('\0') != std::string_view::npos) return std::nullopt;
  // One phrase of the whole name: the trigram tokenizer then matches it as a
  // substring of the path or the text, spaces and all.
  std::string match = "\"";
  for (const char c : name) {
    if (c == '"') match += '"';
    match += c;
  }
  match += '"';
  return match;
}

struct RankedAndLacking {
  std::vector<std::string> ranked;
  tags::IndexedAbsence lacking;
};

// search_paths and files_lacking for one MATCH text in one statement: every
// file row of the repository with its score when it matches.
RankedAndLacking ranked_and_lacking(sqlite::Connection& conn, std::int64_t repo_id,
                                    std::string_view match_text) {
  // Materialized, so the text is matched once rather than once per file row.
  auto st = conn.prepare(
      "WITH m AS MATERIALIZED (\n"
      "  SELECT rowid AS id, bm25(repo_file_fts, 4.0, 1.0) AS score FROM repo_file_fts\n"
      "  WHERE repo_file_fts MATCH ?2)\n"
      "SELECT f.path, f.size, f.mtime_ns, f.ctime_ns,\n"
      "  f.indexed = 1 AND f.is_binary = 0 AND (f.body_bytes > 0 OR f.size = 0), m.score\n"
      "FROM repo_file f LEFT JOIN m ON m.id = f.id WHERE f.repo_id = ?1");
  st.bind_all(repo_id, match_text);
  RankedAndLacking out;
  std::vector<std::pair<double, std::string>> scored;
  while (st.step()) {
    if (!st.is_null(5)) {
      scored.emplace_back(st.real(5), st.text(0));
    } else if (st.int64(4) != 0) {
      tags::FileStamp stamp;
      stamp.size = st.int64(1);
      stamp.mtime_ns = st.int64(2);
      stamp.ctime_ns = st.int64(3);
      out.lacking.emplace(st.text(0), stamp);
    }
  }
  // search_paths' order: the score, then the path's bytes.
  std::sort(scored.begin(), scored.end());
  out.ranked.reserve(scored.size());
  for (auto& [score, path] : scored) out.ranked.push_back(std::move(path));
  return out;
}

}  // namespace

std::vector<std::string> fts_candidate_paths(const state::AppState& state, std::int64_t repo_id,
                                             std::string_view name,
                                             std::vector<std::string> paths) {
  const std::optional<std::string> match =
      search::fts_match_expr(name, state.index_db.word_tokenizer());
  if (!match) return paths;
  std::vector<std::string> ranked;
  try {
    ranked = store::read_index(state.index_db, [&](sqlite::Connection& conn) {
      return search_paths(conn, *match, repo_id, kEveryMatch);
    });
  } catch (const std::exception&) {
    // Ranking is a nicety: the view's order still finds every hit.
    return paths;
  }
  return ranked_first(std::move(paths), std::move(ranked));
}

tags::IndexedAbsence files_lacking(sqlite::Connection& conn, std::int64_t repo_id,
                                   std::string_view match_text) {
  auto st = conn.prepare(
      "SELECT f.path, f.size, f.mtime_ns, f.ctime_ns FROM repo_file f\n"
      "WHERE f.repo_id = ?1 AND f.indexed = 1 AND f.is_binary = 0\n"
      "  AND (f.body_bytes > 0 OR f.size = 0)\n"
      "  AND f.id NOT IN (SELECT rowid FROM repo_file_fts WHERE repo_file_fts MATCH ?2)");
  st.bind_all(repo_id, match_text);
  tags::IndexedAbsence out;
  while (st.step()) {
    tags::FileStamp stamp;
    stamp.size = st.int64(1);
    stamp.mtime_ns = st.int64(2);
    stamp.ctime_ns = st.int64(3);
    out.emplace(st.text(0), stamp);
  }
  return out;
}

std::optional<tags::IndexedAbsence> indexed_absence(const state::AppState& state,
                                                    std::int64_t repo_id, std::string_view name) {
  const std::optional<std::string> match = absence_phrase(state, name);
  if (!match) return std::nullopt;
  try {
    return store::read_index(state.index_db, [&](sqlite::Connection& conn) {
      return files_lacking(conn, repo_id, *match);
    });
  } catch (const std::exception&) {
    // The scan then reads every candidate, as it would without an index.
    return std::nullopt;
  }
}

NameCandidates name_candidates(const state::AppState& state, std::int64_t repo_id,
                               std::string_view name, std::vector<std::string> paths,
                               bool want_absent) {
  NameCandidates out;
  const std::optional<std::string> rank_match =
      search::fts_match_expr(name, state.index_db.word_tokenizer());
  const std::optional<std::string> phrase =
      want_absent ? absence_phrase(state, name) : std::nullopt;
  if (!rank_match || !phrase || *rank_match != *phrase) {
    out.paths = fts_candidate_paths(state, repo_id, name, std::move(paths));
    if (want_absent) out.absent = indexed_absence(state, repo_id, name);
    return out;
  }
  try {
    RankedAndLacking found = store::read_index(state.index_db, [&](sqlite::Connection& conn) {
      return ranked_and_lacking(conn, repo_id, *phrase);
    });
    out.paths = ranked_first(std::move(paths), std::move(found.ranked));
    out.absent = std::move(found.lacking);
  } catch (const std::exception&) {
    // As when both fail apart: the view's order, every candidate read.
    out.paths = std::move(paths);
  }
  return out;
}

}  // namespace qm::index
