#pragma once
// Places whose writes fail for lack of disk space, for as long as that lasts:
// a place (a database file, the artifacts folder) is noted when a write to it
// fails with ENOSPC, EDQUOT or SQLite's full error, and forgotten when a later
// write to it succeeds. Only a write can tell either way; the health reply
// lists the noted places among its degraded reasons. Process-wide; any thread.
#include <string>
#include <vector>

namespace qm::runtime {

// ENOSPC or EDQUOT: the file system, or the user's share of it, is full.
bool is_out_of_space_errno(int err);

// Notes `place`; true when it was not noted already (the caller logs then).
bool note_disk_full(const std::string& place);
// Forgets `place`. Costs one atomic load while nothing is noted.
void note_write_succeeded(const std::string& place);
// True while any place is noted (a cheap test before note_write_succeeded's
// caller works out its place).
bool any_disk_full();
// The noted places, in byte order.
std::vector<std::string> disk_full_places();

}  // namespace qm::runtime
