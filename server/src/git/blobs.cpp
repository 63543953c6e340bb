/*
 * Reads one file's text, or lists a tree's files, at a revision by running git and working on its
 * output. A read takes two runs: the first asks only for the object's size, so an oversized file
 * is turned away before its content is transferred, and the second fetches the bytes. Nothing is
 * kept between calls.
 */
#include "git/blobs.h"

#include <algorithm>
#include <charconv>

#include "base/decimal.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "git/files.h"

namespace qm::git {
namespace {

// git ends the size with a line feed, so the text is trimmed before it is parsed.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  return base::parse_decimal<std::uint64_t>(base::trim_unicode_whitespace(text));
}

}  // namespace

std::optional<std::string> read_blob(const git::RepoLocation& location, std::string_view rev,
                                     std::string_view path, std::uint64_t limit) {
  std::string rev_path = std::string(rev) + ":" + std::string(path);
  // Checked once joined, so a revision beginning with "-" is refused before git runs.
  require_revision(rev_path);

  std::vector<std::string> size_args = {"cat-file", "-s"};
  append_revisions(size_args, {rev_path});
  // An unreadable size is no reason to refuse; the read below reports real errors.
  std::optional<std::uint64_t> size = parse_size(run_stdout(location, size_args));
  if (size && *size > limit) return std::nullopt;

  // "cat-file blob" reads only a file: "show" would print a folder's listing
  // as if it were a file's content, which callers would cache and serve.
  std::vector<std::string> blob_args = {"cat-file", "blob"};
  append_revisions(blob_args, {rev_path});
  std::string content = run_ok(location, blob_args);
  // Judged on the raw bytes, before invalid UTF-8 is replaced; replacement can make the returned
  // text longer than `limit`.
  if (looks_binary(content)) return std::nullopt;
  return base::lossy_utf8(content);
}

std::optional<std::string> read_blob_in(const std::filesystem::path& dir, std::string_view rev,
                                        std::string_view path, std::uint64_t limit) {
  return read_blob(git::RepoLocation{dir, std::nullopt}, rev, path, limit);
}

TreeListing list_tree_paths(const std::filesystem::path& dir, std::string_view rev,
                            std::size_t max) {
  // With -z git prints names unquoted, each ended by a NUL.
  std::vector<std::string> args = {"ls-tree", "-r", "--name-only", "-z"};
  append_revisions(args, {rev});
  std::string output = run_ok_in(dir, args);

  TreeListing listing;
  std::string_view rest(output);
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view path = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!path.empty()) listing.paths.emplace_back(path);
  }
  // Sorted before the cut: with `max` 2, the paths b, c, a leave a, b.
  std::stable_sort(listing.paths.begin(), listing.paths.end());
  if (listing.paths.size() > max) {
    listing.paths.resize(max);
    listing.truncated = true;
  }
  return listing;
}

}  // namespace qm::git
