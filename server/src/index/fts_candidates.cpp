#include "index/fts_candidates.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/orderings.h"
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

}  // namespace qm::index
