#pragma once
// Definitions and references of a name among a view's candidate files: the
// parallel tag scan (tag_scan.h), then the definition upgraded through the
// origin file's Python imports and ranked, or every use ranked by confidence
// and candidate position. Nothing is stored; runs on a blocking job.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/file_batch.h"
#include "index/name_absence.h"
#include "index/tag_scan.h"
#include "index/tags.h"

namespace qm::index::tags {

// One definition or reference as replies carry it.
struct SymbolHit {
  std::string path;
  Tag tag;
  std::string snippet;
  std::optional<std::string> lang;
  Confidence confidence = Confidence::Unresolved;

  bool operator==(const SymbolHit&) const = default;
};

struct DefinitionResult {
  std::optional<SymbolHit> definition;
  bool truncated = false;
};

struct ReferencesResult {
  std::vector<SymbolHit> references;
  bool truncated = false;
};

// The best definition: lowest confidence, then lowest candidate position, then
// tag order. A Python origin's imports make a definition in the module it
// imports the name from (or everything from) resolved.
DefinitionResult find_definitions(std::span<const std::string> candidates, const ScanSource& source,
                                  std::string_view name, std::uint64_t max_read_bytes,
                                  std::size_t max_files, const std::optional<std::string>& origin,
                                  const IndexedAbsence* indexed_absent = nullptr);

// Every tag of the name ranked by (confidence, candidate position), scan order
// among equals. For a special name ("__x__", at least 5 bytes) definitions are
// left out.
ReferencesResult find_references(std::span<const std::string> candidates, const ScanSource& source,
                                 std::string_view name, std::uint64_t max_read_bytes,
                                 std::size_t max_files, const std::optional<std::string>& origin,
                                 const IndexedAbsence* indexed_absent = nullptr);

}  // namespace qm::index::tags
