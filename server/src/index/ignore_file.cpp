#include "index/ignore_file.h"

#include "index/glob_match.h"

namespace qm::index {
namespace {

// Drops trailing spaces, except one that a backslash escapes.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::size_t space_run = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (space_run == std::string_view::npos) space_run = i;
    } else if (line[i] == '\\') {
      // A trailing lone backslash ends the scan with the line kept whole.
      if (++i == line.size()) return line;
      space_run = std::string_view::npos;
    } else {
      space_run = std::string_view::npos;
    }
  }
  if (space_run != std::string_view::npos) keep = space_run;
  return line.substr(0, keep);
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view bytes, std::string base) {
  IgnoreFile file;
  file.base_ = std::move(base);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);

    Rule rule;
    if (!line.empty() && line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.folders_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;  // matches nothing
    rule.name_only = line.find('/') == std::string_view::npos;
    if (!rule.name_only && line.front() == '/') line.remove_prefix(1);
    rule.pattern.assign(line);
    rule.literal_prefix = literal_prefix_length(rule.pattern);
    rule.suffix_only =
        rule.name_only && rule.pattern.front() == '*' &&
        literal_prefix_length(std::string_view(rule.pattern).substr(1)) == rule.pattern.size() - 1;
    file.rules_.push_back(std::move(rule));
  }
  return file;
}

bool IgnoreFile::matches(const Rule& rule, std::string_view path, std::string_view name) const {
  std::string_view pattern = rule.pattern;
  if (rule.name_only) {
    if (rule.literal_prefix == pattern.size()) return name == pattern;
    if (rule.suffix_only) return name.ends_with(pattern.substr(1));
    return glob_match(pattern, name);
  }
  // Anchored: only paths strictly below the file's folder, matched from there.
  if (path.size() <= base_.size() || !path.starts_with(base_)) return false;
  std::string_view below = path.substr(base_.size());
  std::size_t prefix = rule.literal_prefix;
  if (prefix > below.size() || pattern.substr(0, prefix) != below.substr(0, prefix)) return false;
  if (prefix == pattern.size()) return prefix == below.size();
  // Git hands the matcher what follows the literal part, so a "**" right after
  // it counts as standing at the start; reading it the same way keeps the
  // verdicts equal to git's.
  return glob_match(pattern.substr(prefix), below.substr(prefix));
}

std::optional<bool> IgnoreFile::verdict(std::string_view path, bool is_folder) const {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->folders_only && !is_folder) continue;
    if (matches(*it, path, name)) return !it->negated;
  }
  return std::nullopt;
}

}  // namespace qm::index
