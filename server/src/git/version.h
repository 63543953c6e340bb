#pragma once
// The installed git's version, probed once per process with "git --version".
// It decides whether features of newer git may be used.
#include <cstdint>
#include <string_view>

namespace qm::git {

// (major, minor); (0, 0) when no version could be read.
struct GitVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  bool at_least(std::uint32_t want_major, std::uint32_t want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
  // for-each-ref's "%(ahead-behind:...)" field came with git 2.41.
  bool has_ahead_behind() const { return at_least(2, 41); }
  bool operator==(const GitVersion&) const = default;
};

// The version, probing on the first call in the process (10 s limit, no permit,
// not cancellable); concurrent first callers wait for that probe and share it.
// Never fails: every problem gives (0, 0) and one warning.
GitVersion git_version();

// Reads "git version 2.39.3 (Apple Git-145)": the first word that begins with a
// digit, its first two dot-separated numbers.
GitVersion parse_git_version(std::string_view text);

// Forgets the probed version so the next git_version() probes again. Tests only.
void reset_git_version_for_tests();

}  // namespace qm::git
