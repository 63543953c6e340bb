/*
 * Scans a name for the bytes its kind forbids and, on a hit, throws the ApiError worded for that
 * kind. Other faults in a name pass through here unnoticed.
 */
#include "http/request_names.h"

#include <string>

#include "base/api_error.h"

namespace qm::http {

namespace {

// The explicit length matters: built from a plain C string, the view would end at the NUL and the
// search would find nothing.
constexpr std::string_view kNul("\0", 1);
constexpr std::string_view kNulOrLineBreak("\0\n\r", 3);

bool refused(std::string_view value, NameKind kind) {
  // A file path "a\nb" passes, while the same text as a branch is refused.
  const std::string_view bytes = kind == NameKind::FilePath ? kNul : kNulOrLineBreak;
  return value.find_first_of(bytes) != std::string_view::npos;
}

ApiError refusal(std::string_view key, std::string_view value, NameKind kind) {
  const std::string k(key);
  const std::string v(value);
  switch (kind) {
    case NameKind::FilePath:
      return ApiError::bad_request(k + " must be a relative repository file path");
    case NameKind::Worktree:
      return ApiError::not_found("no worktree '" + v + "' in this repo");
    case NameKind::Branch:
      return ApiError::bad_request("no such branch '" + v + "'");
    case NameKind::ObjectId:
      return ApiError::bad_request(k + " must be a resolved object id");
    case NameKind::CommitId:
      return ApiError::bad_request("commit must be a hexadecimal object ID");
    case NameKind::PinnedId:
      return ApiError::bad_request("head and base must be resolved object ids");
    case NameKind::ViewKey:
      return ApiError::bad_request("unknown view key '" + v + "'");
  }
  // Reached only by a value outside the enumerators, as each listed kind returns above.
  return ApiError::bad_request("invalid " + k);
}

}  // namespace

void check_request_name(std::string_view key, std::string_view value, NameKind kind) {
  if (refused(value, kind)) throw refusal(key, value, kind);
}

}  // namespace qm::http
