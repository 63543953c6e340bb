/*
 * Appends brackets and commas around texts that write_escaped_str quotes, leaving what out already
 * holds in place.
 */
#include "http/json_string_array.h"

#include "http/json_text.h"

namespace qm::json {

void write_string_array(const std::vector<std::string>& items, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    json_fields::write_escaped_str(out, item);
  }
  out.push_back(']');
}

}  // namespace qm::json
