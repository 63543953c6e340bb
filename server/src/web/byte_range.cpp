/*
 * Turns a "range" header into a verdict in stages: check the unit, count the comma-separated
 * specs, then read a lone spec as a suffix or a first-last pair. Numbers are parsed before the
 * file size is consulted, so a lone malformed spec gives Whole, while a well-formed one out of
 * reach gives Unsatisfiable.
 */
#include "web/byte_range.h"

#include <charconv>
#include <optional>

#include "base/trim_spaces_and_tabs.h"

namespace qm::web {
namespace {

// Digits only: from_chars takes no sign for an unsigned type and reports overflow, and the end
// check refuses trailing text such as "10-20".
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  header = base::trim_spaces_and_tabs(header);
  if (!iequals_prefix(header, "bytes=")) return {};
  std::string_view specs = header.substr(6);

  // Count the non-empty specs first: several ranges are refused as a whole even
  // when some of them are malformed.
  std::size_t count = 0;
  std::string_view only;
  // Empty items do not count: ",0-1," holds one spec, "0-1,,x" two.
  for (std::string_view rest = specs;;) {
    std::size_t comma = rest.find(',');
    std::string_view item = base::trim_spaces_and_tabs(rest.substr(0, comma));
    if (!item.empty()) {
      ++count;
      only = item;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count == 0) return {};
  if (count > 1) return {ByteRange::Kind::Multiple};

  std::size_t dash = only.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = base::trim_spaces_and_tabs(only.substr(0, dash));
  std::string_view b = base::trim_spaces_and_tabs(only.substr(dash + 1));

  if (a.empty()) {  // suffix range: the last n bytes
    auto n = number(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable};
    // With size 1000, "-100" gives 900 to 999, and "-5000" gives 0 to 999.
    std::uint64_t len = *n < size ? *n : size;
    return {ByteRange::Kind::Single, size - len, size - 1};
  }
  auto first = number(a);
  if (!first) return {};
  std::uint64_t last = 0;
  if (b.empty()) {
    last = UINT64_MAX;
  } else {
    auto l = number(b);
    if (!l || *l < *first) return {};
    last = *l;
  }
  // Must precede the cut below: it also catches an empty file, for which size - 1 would wrap
  // around.
  if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
  if (last >= size) last = size - 1;
  return {ByteRange::Kind::Single, *first, last};
}

}  // namespace qm::web
