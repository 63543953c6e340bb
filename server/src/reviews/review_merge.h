#pragma once
// Merging two reviews of one repository into a new third one. A review is a
// set of comment ids, so the merge is the union of the two sets: no comment is
// copied, and every reply thread follows its comment into the new review. The
// two keep their rows, titles, decisions and links, and become merged away
// into the new one; the stream pointers at either are deleted.
//
// The checks run inside the merge's immediate transaction: two merges of one
// review started together queue on the write lock, and the second sees the
// first's "merged_away" (409) instead of overwriting its merged_into, which
// would drop the review from the first merge's merged_from while that merge
// still holds its comments.
#include <cstdint>
#include <string_view>

#include "sqlite/connection.h"
#include "store/reviews.h"

namespace qm::reviews {

// For `a`, then `b`: 404 "no such review '{id}'" when it is not this
// repository's, 409 "review '{id}' was already merged away". The caller has
// refused a == b. Gives the new review's detail.
store::ReviewDetail merge_reviews(sqlite::Connection& conn, std::int64_t repo_id,
                                  std::string_view a, std::string_view b);

}  // namespace qm::reviews
