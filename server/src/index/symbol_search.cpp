/*
 * Runs one parallel tag scan per request and turns its hits into reply records. find_definitions
 * makes a single pass that keeps the best definition, after the origin's imports have had their
 * say; find_references sorts all hits and keeps the confidences the scan gave them. Both pass on
 * the scan's truncated flag unchanged, so an empty reply with the flag set does not prove that the
 * name is absent.
 */
#include "index/symbol_search.h"

#include <algorithm>
#include <utility>

#include "index/imports.h"
#include "index/language_for_path.h"

namespace qm::index::tags {
namespace {

// Moves the strings out and leaves the candidate position behind, so ordering by position has to
// be finished before this call.
SymbolHit to_symbol_hit(ScanHit&& hit) {
  SymbolHit out;
  out.path = std::move(hit.path);
  out.tag = std::move(hit.tag);
  out.snippet = std::move(hit.snippet);
  out.lang = std::move(hit.lang);
  out.confidence = hit.confidence;
  return out;
}

// The origin file's imports, when it is a Python file that can be read and parsed.
std::optional<imports::PythonImports> origin_imports(const ScanSource& source,
                                                     const std::optional<std::string>& origin,
                                                     std::uint64_t max_read_bytes) {
  // An origin of unknown language compares unequal to "python" as well and ends here.
  if (!origin || language_for_path(*origin) != "python") return std::nullopt;
  const std::vector<std::optional<std::string>> content =
      read_blobs_batch(source, std::span(&*origin, 1), max_read_bytes);
  // An unreadable origin is no error: the definitions then simply keep the confidence from the
  // scan.
  if (content.empty() || !content.front()) return std::nullopt;
  return imports::extract_imports(*origin, *content.front());
}

bool special_name(std::string_view name) {
  // The length test rules out "____", where the prefix and suffix tests both hold with nothing in
  // between.
  return name.size() >= 5 && name.starts_with("__") && name.ends_with("__");
}

}  // namespace

DefinitionResult find_definitions(std::span<const std::string> candidates, const ScanSource& source,
                                  std::string_view name, std::uint64_t max_read_bytes,
                                  std::size_t max_files, const std::optional<std::string>& origin,
                                  const IndexedAbsence* indexed_absent) {
  ScanResult scan =
      scan_files_parallel(candidates, source, name, max_read_bytes, max_files, origin,
                          indexed_absent);
  const std::optional<imports::PythonImports> imports =
      origin_imports(source, origin, max_read_bytes);

  std::optional<ScanHit> best;
  for (ScanHit& hit : scan.hits) {
    if (!hit.tag.is_definition) continue;
    // Only unresolved hits are raised, and this must happen before the comparison below so that an
    // imported definition can win over an earlier unresolved one.
    if (imports && hit.confidence == Confidence::Unresolved &&
        imports::name_imported_from(*imports, imports::module_names_for_path(hit.path), name)) {
      hit.confidence = Confidence::Resolved;
    }
    // Hits come in candidate and tag order, so the first of the lowest
    // confidence is the best.
    if (!best || hit.confidence < best->confidence) best = std::move(hit);
  }
  DefinitionResult result;
  result.truncated = scan.truncated;
  if (best) result.definition = to_symbol_hit(std::move(*best));
  return result;
}

ReferencesResult find_references(std::span<const std::string> candidates, const ScanSource& source,
                                 std::string_view name, std::uint64_t max_read_bytes,
                                 std::size_t max_files, const std::optional<std::string>& origin,
                                 const IndexedAbsence* indexed_absent) {
  ScanResult scan =
      scan_files_parallel(candidates, source, name, max_read_bytes, max_files, origin,
                          indexed_absent);
  std::vector<ScanHit>& hits = scan.hits;
  if (special_name(name)) {
    std::erase_if(hits, [](const ScanHit& hit) { return hit.tag.is_definition; });
  }
  // The sort must be stable because hits with the same confidence and position compare equal:
  // positions 4, 2, 2 at one confidence become 2, 2, 4 with the two 2s still in scan order.
  std::stable_sort(hits.begin(), hits.end(), [](const ScanHit& a, const ScanHit& b) {
    if (a.confidence != b.confidence) return a.confidence < b.confidence;
    return a.position < b.position;
  });
  ReferencesResult result;
  result.truncated = scan.truncated;
  result.references.reserve(hits.size());
  for (ScanHit& hit : hits) result.references.push_back(to_symbol_hit(std::move(hit)));
  return result;
}

}  // namespace qm::index::tags
