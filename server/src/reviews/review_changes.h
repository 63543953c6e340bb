#pragma once
// Changing one review in place: archiving it or bringing it back, its title,
// its decision. On one connection of the caller's blocking job.
//
// Every check runs inside one immediate transaction before anything is
// written, so a refused request changes nothing: the status is read under the
// write lock (a merged-away review refuses `archived` with 409), then the
// decision is checked (400), and only then do the updates and the pointer
// delete run. Archiving deletes every stream pointer at the review; bringing
// it back does not restore them.
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/connection.h"

namespace qm::reviews {

// Absent members leave their part alone.
struct ReviewChanges {
  std::optional<bool> archived;
  // Trimmed of Unicode white space; nothing left clears it.
  std::optional<std::string> title;
  // "" clears it; otherwise one of the three decisions, exactly.
  std::optional<std::string> decision;
};

// 409 "cannot archive a review that was merged away", then 400 "unknown
// decision '{sent}'". A review that does not exist is left to the caller's
// read-back (nothing is written for it).
void update_review(sqlite::Connection& conn, std::string_view review_id, const ReviewChanges& changes);

}  // namespace qm::reviews
