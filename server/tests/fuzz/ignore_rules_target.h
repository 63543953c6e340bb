#pragma once
// The ignore-rule reader's fuzz target, shared by the libFuzzer harness
// (ignore_rules_fuzzer.cpp, clang builds with QM_FUZZ) and the seed-corpus test
// of the normal build. The input is a rule file, a NUL byte, then paths
// separated by NUL bytes. Every path is judged as a file and as a folder by
// the file read at the root and one folder down, and checked against rules
// whose answer is known; any broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "index/glob_match.h"
#include "index/ignore_file.h"

namespace qm::index::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

// A pattern that matches exactly `text`: every byte escaped.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

inline int run_ignore_rules_target(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  std::string_view rules = input.substr(0, split);
  std::vector<std::string_view> paths;
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 1);
    while (!rest.empty() && paths.size() < 64) {
      std::size_t end = rest.find('\0');
      std::string_view p = rest.substr(0, end);
      while (p.starts_with('/')) p.remove_prefix(1);
      if (!p.empty()) paths.push_back(p);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }

  const IgnoreFile at_root = IgnoreFile::parse(rules, "");
  const IgnoreFile below = IgnoreFile::parse(rules, "d/");
  // A single rule and its negation always disagree, or both stay silent.
  const bool one_rule = !rules.empty() && rules.find('\n') == std::string_view::npos &&
                        rules.front() != '!' && rules.front() != '#' &&
                        !rules.starts_with("\xEF\xBB\xBF");
  const IgnoreFile negated = IgnoreFile::parse("!" + std::string(rules), "");

  for (std::string_view path : paths) {
    for (bool folder : {false, true}) {
      auto verdict = at_root.verdict(path, folder);
      (void)below.verdict(path, folder);
      if (one_rule) {
        auto opposite = negated.verdict(path, folder);
        require(verdict.has_value() == opposite.has_value());
        if (verdict) require(*verdict != *opposite);
      }
    }
    require(glob_match(escaped(path), path));
    require(glob_match("**", path));
    require(glob_match("*", path) == (path.find('/') == std::string_view::npos));
    if (!rules.empty()) (void)glob_match(rules, path);
  }
  return 0;
}

}  // namespace qm::index::fuzz
