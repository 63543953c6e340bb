#pragma once
// IgnoreFile: the rules of one ignore file (".gitignore", ".ignore" or the
// repository's "info/exclude"), read with gitignore syntax:
//   blank lines and lines starting with "#" hold no rule; trailing spaces are
//   dropped unless escaped ("\ "); a trailing CR is dropped; "!" negates;
//   "\#" and "\!" start a rule with that character;
//   a trailing "/" makes the rule match folders only;
//   a rule with a "/" at its start or inside is anchored to the file's folder
//   and matched against the path below it; any other rule is matched against
//   the last name of the path at any depth;
//   wildcards as glob_match.h describes them.
// Within one file the last rule that matches decides.
//
// Immutable once parsed; shared read-only by walker threads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::index {

class IgnoreFile {
 public:
  // `base`: the folder the file applies to, relative to the walk root: "" for
  // the root, else the folder's path followed by "/".
  static IgnoreFile parse(std::string_view bytes, std::string base);

  bool empty() const { return rules_.empty(); }

  // The verdict of the last rule that matches `path` (relative to the walk
  // root, "/"-separated; `is_folder` tells whether it names a folder): true to
  // ignore, false when a "!" rule takes it back; nothing when no rule matches.
  std::optional<bool> verdict(std::string_view path, bool is_folder) const;

 private:
  struct Rule {
    std::string pattern;  // without "!", the leading "/" and the trailing "/"
    std::size_t literal_prefix = 0;
    bool negated = false;
    bool folders_only = false;
    bool name_only = false;    // matched against the last name, at any depth
    bool suffix_only = false;  // "*literal": a plain suffix test on the name
  };
  bool matches(const Rule& rule, std::string_view path, std::string_view name) const;

  std::string base_;
  std::vector<Rule> rules_;
};

}  // namespace qm::index
