#pragma once
// Wildcard matching of one ignore pattern against a path, read the way git
// reads gitignore patterns in path-name mode:
//   "*" matches any run of characters but "/"; "?" one character but "/";
//   "[...]" one character of a set ("[!...]" or "[^...]" negates; ranges "a-z";
//   "[:alpha:]" and the other POSIX classes; "\" escapes), never "/";
//   "**" between slashes (or at an end of the pattern) matches across folders:
//   "**/x" x at any depth, "x/**" everything inside x, "x/**/y" y at any depth
//   below x; any other "**" is a plain "*";
//   "\c" is the character c; a trailing "\" and an unclosed "[" match nothing.
// Bytes are compared as they are, case-sensitively. Pure and thread-safe.
#include <string_view>

namespace qm::index {

// True when `pattern` matches the whole of `text`. A "**" counts as bounded
// at the start of `pattern` (callers that have already compared a literal
// prefix pass the rest, as git does).
bool glob_match(std::string_view pattern, std::string_view text);

// The length of the leading part of `pattern` that holds no wildcard or
// escape ("*", "?", "[", "\"), which can be compared as plain bytes.
std::size_t literal_prefix_length(std::string_view pattern);

}  // namespace qm::index
