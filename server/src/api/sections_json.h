#pragma once
// The one JSON form of a repository's branch sections, shared by the sections
// routes' replies and the "branch_sections_changed" event:
//   {"revision": n, "sections": [{"id","name","kind","position"}, ...],
//    "memberships": {branch: section id, ...}}
// Memberships come in branch-name byte order; their order carries no meaning.
#include <string>

#include "events/sections_state.h"
#include "http/http_types.h"

namespace qm::api::branch_sections {

void write_sections_state(std::string& out, const events::SectionsState& state);

// 200 with the state as the whole body.
http::HttpResponse sections_json_response(const events::SectionsState& state);

}  // namespace qm::api::branch_sections
