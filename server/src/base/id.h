#pragma once
// Row ids the server invents (comments, reviews, review messages, workstream
// projects, tickets, ticket entries, artifacts): "<unix milliseconds>-<6 hex>",
// e.g. "1734240121123-3f9a0c". The first part grows with the clock; the second is
// 24 random bits (the first six digits of a random version-4 UUID). Collisions
// within one millisecond are left to the primary keys. Safe from any thread.
#include <string>

namespace qm::base {

std::string new_id();

}  // namespace qm::base
