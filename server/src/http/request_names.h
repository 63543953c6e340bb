#pragma once
// The one check of a name that a request hands on towards git or the file
// system: a repository file path, a worktree folder, a branch, a revision or a
// view key. Git reads its arguments as C strings, so a NUL byte would cut a name
// short after the server had compared the whole of it (deleting "main" for
// "main\0x"); and wherever names travel in line-based records, a line feed or a
// carriage return would split one name into two. The query and JSON readers
// apply it as they hand a name over (their *_name reads), before the handler
// runs, so no handler and no write ever sees such a value. Pure; any thread.
#include <string_view>

namespace qm::http {

// What a name is, which decides the bytes refused and the refusal's wording.
enum class NameKind {
  // A repository file path: NUL refused (a line break is a legal file name byte
  // and reaches git only as an argument). 400 "{key} must be a relative
  // repository file path".
  FilePath,
  // A worktree folder relative to the source root: NUL, LF, CR refused (git lists
  // worktrees line by line). 404 "no worktree '{value}' in this repo", as for any
  // folder that is not a worktree.
  Worktree,
  // A branch name: NUL, LF, CR refused (git refuses control characters in ref
  // names). 400 "no such branch '{value}'".
  Branch,
  // An object id of a file read ("ref", "rev"): NUL, LF, CR refused. 400 "{key}
  // must be a resolved object id".
  ObjectId,
  // The commit of a commit read ("sha"): NUL, LF, CR refused. 400 "commit must be
  // a hexadecimal object ID".
  CommitId,
  // The pinned ends of a rows query ("head", "base"): NUL, LF, CR refused. 400
  // "head and base must be resolved object ids".
  PinnedId,
  // A view's key, whose meaning its kind gives (a branch, a commit, "a..b", a
  // worktree): NUL, LF, CR refused. 400 "unknown view key '{value}'".
  ViewKey,
};

// Throws ApiError (400, or 404 for a worktree) when `value` of the member or
// query key `key` holds a byte its kind refuses; returns otherwise.
void check_request_name(std::string_view key, std::string_view value, NameKind kind);

}  // namespace qm::http
