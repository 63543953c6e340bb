#pragma once
// The order in which code navigation scans a view's files: the files whose
// indexed path or text matches the name first, best match first, then every
// other file in the view's order. The index only orders; it never fails a
// request: no MATCH text (a name too short for the tokenizer), no connection
// or a failed query leaves the view's order as it is.
//
// Takes one index connection for one query on a blocking job and gives it back
// before returning.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"

namespace qm::index {

// The full-text query's limit: how many matching paths are put first.
inline constexpr std::uint64_t kCandidateRankLimit = 60;

std::vector<std::string> fts_candidate_paths(const app::AppState& state, std::int64_t repo_id,
                                             std::string_view name,
                                             std::vector<std::string> paths);

}  // namespace qm::index
