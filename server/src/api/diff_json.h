#pragma once
// Writers of the diff vocabulary shared by the view, repository and branch
// replies. Each "entry" writer appends one key and its value to an object its
// caller has opened; an absent value is written as null, and a reply that wants
// no key at all leaves the call out.
#include <optional>

#include "git/operations.h"
#include "http/json_fields.h"

namespace qm::diff_json {

// "operation": {"kind","label","message"} ("message" left out when absent), or
// null when no operation is in progress.
void write_operation_field(json_fields::JsonObject& obj,
                           const std::optional<git::GitOperation>& operation);

}  // namespace qm::diff_json
