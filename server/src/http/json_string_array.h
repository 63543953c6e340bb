#pragma once
// The JSON array of texts shared by the change events ("refs") and the
// workstream replies (ticket labels): "[", the texts as JSON strings separated
// by ",", "]"; an empty list gives "[]".
#include <string>
#include <string_view>
#include <vector>

namespace qm::json {

void write_string_array(const std::vector<std::string>& items, std::string& out);

}  // namespace qm::json
