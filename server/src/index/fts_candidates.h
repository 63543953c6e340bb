#pragma once
// The order in which code navigation scans a view's files: every file whose
// indexed path or text matches the name first, best match first, then every
// other file in the view's order. All matches go first, not only the best
// few: the scan stops after a fixed number of files, and a name's one
// definition among hundreds of uses must not fall behind files that cannot
// hold it. The index only orders; it never fails a request: no MATCH text (a
// name too short for the tokenizer), no connection or a failed query leaves
// the view's order as it is.
//
// Takes one index connection for one query on a blocking job and gives it back
// before returning.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "index/name_absence.h"

namespace qm::index {

std::vector<std::string> fts_candidate_paths(const state::AppState& state, std::int64_t repo_id,
                                             std::string_view name,
                                             std::vector<std::string> paths);

// The working-tree files whose indexed text lacks `name`, with the stamp of
// their file row, from one statement (one snapshot of the index). Only text
// rows count: a file the index holds no text of (binary, too large, not read
// yet, unreadable) is not listed, so the scan reads it. Nothing when the index
// cannot tell: the word tokenizer (it matches words, not bytes), a name under
// three characters or not UTF-8, no connection, a failed query. The trigram
// query folds case, so it lists no file that holds the name in any case.
std::optional<tags::IndexedAbsence> indexed_absence(const state::AppState& state,
                                                    std::int64_t repo_id, std::string_view name);

// The statement of indexed_absence on a connection; "MATCH text" is the name
// as one trigram phrase.
tags::IndexedAbsence files_lacking(sqlite::Connection& conn, std::int64_t repo_id,
                                   std::string_view match_text);

// What a lookup asks of the index: `paths` in the order of fts_candidate_paths
// and, when `want_absent`, what indexed_absence gives. When both would match
// the same text (a name without spaces or quotes) the index evaluates it once
// for both; the answers are the same as the two calls'. A failed statement
// leaves the order as it is and `absent` empty.
struct NameCandidates {
  std::vector<std::string> paths;
  std::optional<tags::IndexedAbsence> absent;
};
NameCandidates name_candidates(const state::AppState& state, std::int64_t repo_id,
                               std::string_view name, std::vector<std::string> paths,
                               bool want_absent);

}  // namespace qm::index
