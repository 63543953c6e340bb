/*
 * Gives the fixed wire words for the diff enums and flattens a row's text into one string; each
 * function works from its argument alone and shares no state.
 */
#include "diff/diff_types.h"

namespace qm::diff {

std::string_view line_kind_text(LineKind kind) {
  switch (kind) {
    case LineKind::Ctx:
      return "ctx";
    case LineKind::Add:
      return "add";
    case LineKind::Del:
      return "del";
    case LineKind::Hunk:
      return "hunk";
    case LineKind::Meta:
      return "meta";
  }
  // Reached only by a value outside the enumerators, which then reads as plain context.
  return "ctx";
}

std::string_view file_status_text(FileStatus status) {
  switch (status) {
    case FileStatus::Added:
      return "added";
    case FileStatus::Deleted:
      return "deleted";
    case FileStatus::Renamed:
      return "renamed";
    case FileStatus::Modified:
      return "modified";
  }
  return "modified";
}

std::string_view truncation_text(Truncation reason) {
  switch (reason) {
    case Truncation::Files:
      return "files";
    case Truncation::Rows:
      return "rows";
    case Truncation::Timeout:
      return "timeout";
  }
  return "rows";
}

std::string row_text_string(const RowText& text) {
  if (const auto* plain = std::get_if<std::string>(&text)) return *plain;
  std::string out;
  // Joined in order whatever `changed` says: "ab" and "c" give "abc".
  for (const Segment& s : std::get<std::vector<Segment>>(text)) out += s.text;
  return out;
}

}  // namespace qm::diff
