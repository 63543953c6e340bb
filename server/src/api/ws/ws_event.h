#pragma once
// The wire form of a change event: one compact JSON object per event, "type"
// first, then the variant's fields in their fixed order. Absent optional values
// are null, except a git operation's "message", which is left out.
#include <string>

#include "events/events.h"

namespace qm::api::ws {

std::string encode_event(const events::ChangeEvent& event);

}  // namespace qm::api::ws
