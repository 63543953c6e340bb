#pragma once
// A repository's branch organisation as every branch-sections route returns it
// and as the "branch_sections_changed" event carries it: the revision that
// guards edits, the sections in their display order and which branch sits in
// which section. A plain value record.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm::events {

struct BranchSection {
  std::string id;
  std::string name;
  std::string kind;  // "custom" or "archive"
  std::int64_t position = 0;

  bool operator==(const BranchSection&) const = default;
};

struct SectionsState {
  std::int64_t revision = 0;
  // Custom sections by position (equal positions by id), the archive section last.
  std::vector<BranchSection> sections;
  // Branch name -> section id; only branches that are in a section. Its order
  // carries no meaning.
  std::map<std::string, std::string> memberships;

  bool operator==(const SectionsState&) const = default;
};

}  // namespace qm::events
