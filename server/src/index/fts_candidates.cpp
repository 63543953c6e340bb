#include "index/fts_candidates.h"

#include <algorithm>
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

std::vector<std::string> fts_candidate_paths(const app::AppState& state, std::int64_t repo_id,
                                             std::string_view name,
                                             std::vector<std::string> paths) {
  const std::optional<std::string> match =
      search::fts_match_expr(name, state.index_db.word_tokenizer());
  if (!match) return paths;
  std::vector<std::string> ranked;
  try {
    ranked = db::read_index(state.index_db, [&](db::Connection& conn) {
      return search_paths(conn, *match, repo_id, kCandidateRankLimit);
    });
  } catch (const std::exception&) {
    // Ranking is a nicety: the view's order still finds every hit.
    return paths;
  }
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < ranked.size(); ++i) position.emplace(std::move(ranked[i]), i);
  std::stable_sort(paths.begin(), paths.end(), [&position](const std::string& a, const std::string& b) {
    return ordering::by_table_position(a, b, position);
  });
  return paths;
}

tags::IndexedAbsence files_lacking(db::Connection& conn, std::int64_t repo_id,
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

std::optional<tags::IndexedAbsence> indexed_absence(const app::AppState& state,
                                                    std::int64_t repo_id, std::string_view name) {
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
  try {
    return db::read_index(state.index_db, [&](db::Connection& conn) {
      return files_lacking(conn, repo_id, match);
    });
  } catch (const std::exception&) {
    // The scan then reads every candidate, as it would without an index.
    return std::nullopt;
  }
}

}  // namespace qm::index
