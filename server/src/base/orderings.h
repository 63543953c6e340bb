#pragma once
// The four comes-before tests behind the sorted lists users and agents see.
// Each is strict (equal elements give false) and meant for
// std::stable_sort, so elements the test finds equal keep their collected order.
// Lower-cased copies are made anew per comparison: the lists are short.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::ordering {

// Repository paths found on an SSH host: only A..Z are lower-cased, then bytes compare.
bool by_ascii_lowercase(std::string_view a, std::string_view b);

// Entries of one refs folder: the raw bytes of the file names, no case folding
// ("Zeta" before "alpha").
bool by_file_name(const std::filesystem::path& a, const std::filesystem::path& b);
bool by_file_name(const std::filesystem::directory_entry& a,
                  const std::filesystem::directory_entry& b);

// Full Unicode lower-casing (ICU, root locale; "ÀB" gives "àb", a final sigma
// becomes "ς"). Ill-formed UTF-8 becomes U+FFFD first.
std::string unicode_lowercase(std::string_view text);

// The branch list: the base branch first, then the current one, then by
// Unicode-lower-cased name. `Branch` is any record with `is_base`, `is_current`
// (booleans) and `name` (text).
template <class Branch>
bool branch_list_order(const Branch& a, const Branch& b) {
  if (a.is_base != b.is_base) return a.is_base;
  if (a.is_current != b.is_current) return a.is_current;
  return unicode_lowercase(a.name) < unicode_lowercase(b.name);
}

// Candidate files of code navigation: by position in `table` (a map from text
// to position, e.g. std::unordered_map<std::string, std::size_t>); a text
// missing from the table comes after every listed one, and an empty table keeps
// the order.
template <class Table>
bool by_table_position(const std::string& a, const std::string& b, const Table& table) {
  if (table.empty()) return false;
  const auto pa = table.find(a);
  if (pa == table.end()) return false;
  const auto pb = table.find(b);
  if (pb == table.end()) return true;
  return static_cast<std::size_t>(pa->second) < static_cast<std::size_t>(pb->second);
}

}  // namespace qm::ordering
