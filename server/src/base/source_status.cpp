/*
 * Converts a source status to its text and back. Both functions must know the same names, or a
 * status written by one would be read as unknown by the other.
 */
#include "base/source_status.h"

namespace qm {

SourceStatus parse_source_status(std::string_view text) {
  if (text == "online") return SourceStatus::online;
  if (text == "offline") return SourceStatus::offline;
  if (text == "auth_failed") return SourceStatus::auth_failed;
  if (text == "host_key_failed") return SourceStatus::host_key_failed;
  return SourceStatus::unknown;
}

std::string_view to_text(SourceStatus status) {
  // Without a default label, compilers that warn about unhandled enum values can point out a
  // status added later.
  switch (status) {
    case SourceStatus::online:
      return "online";
    case SourceStatus::offline:
      return "offline";
    case SourceStatus::auth_failed:
      return "auth_failed";
    case SourceStatus::host_key_failed:
      return "host_key_failed";
    case SourceStatus::unknown:
      break;
  }
  return "unknown";
}

}  // namespace qm
