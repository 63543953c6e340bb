#include "git/blame.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "base/decimal.h"
#include "git/command.h"

namespace qm::git {
namespace {

bool is_full_id(std::string_view word) {
  if (word.size() != 40) return false;
  for (char c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_line_number(std::string_view text) {
  return base::parse_decimal<std::uint32_t>(text);
}

// The first `count` white-space separated words of a line.
std::vector<std::string_view> first_words(std::string_view line, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (words.size() < count && pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

}  // namespace

BlameMap parse_blame_porcelain(std::string_view text) {
  BlameMap lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '\t') continue;
    std::vector<std::string_view> words = first_words(line, 3);
    if (words.size() < 3 || !is_full_id(words[0])) continue;
    if (std::optional<std::uint32_t> number = parse_line_number(words[2])) {
      lines.insert_or_assign(*number, std::string(words[0]));
    }
  }
  return lines;
}

std::optional<BlameMap> try_blame_porcelain(const std::filesystem::path& dir, std::string_view rev,
                                            std::string_view path) {
  // blame takes no "--end-of-options"; a revision that could act as an option
  // is refused instead.
  if (rev.starts_with('-')) return std::nullopt;
  // blame runs the attributes' text conversion programs unless told not to,
  // as diff and show are: a repository must not run programs by being viewed,
  // and the line numbers must be the file's own.
  try {
    return parse_blame_porcelain(run_ok_in(
        dir, {"blame", "--porcelain", "--no-textconv", std::string(rev), "--", std::string(path)}));
  } catch (const GitError&) {
    return std::nullopt;
  }
}

BlameMap blame_porcelain(const std::filesystem::path& dir, std::string_view rev,
                         std::string_view path) {
  return try_blame_porcelain(dir, rev, path).value_or(BlameMap{});
}

}  // namespace qm::git
