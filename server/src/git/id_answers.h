#pragma once
// Answers about commit ids, which never change: the merge base of two
// commits, whether one is an ancestor of another, how many commits one lacks
// of another, the commit an abbreviated id or a tag object names and a
// commit's abbreviation. Each is asked of git once per repository and pair of
// ids and then remembered, so a view that was shown before is resolved again
// without a git process.
//
// Only full ids are keys (a name or an abbreviation may come to mean another
// commit); the callers resolve names first. Failures are never remembered.
// Process-wide and bounded: past kMaxIdAnswers the memory is dropped whole and
// refilled on demand, as the commit statistics do. Thread-safe; the lock is
// never held while git runs, so two jobs may ask the same question at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::git {

inline constexpr std::size_t kMaxIdAnswers = 100000;

// merge_bases (git/history.h) of two ids. Throws as merge_bases does.
std::optional<std::string> merge_base_of_ids(const std::filesystem::path& dir, std::string_view a,
                                             std::string_view b);

// is_ancestor_in (git/history.h) of two ids. Throws as it does.
bool is_ancestor_id(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// Whether merge_base_of_ids and is_ancestor_id of these two would answer from
// memory, without git: a caller that would run such questions side by side
// needs no second thread for answers it already has.
bool merge_base_known(const std::filesystem::path& dir, std::string_view a, std::string_view b);
bool ancestry_known(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// The commits reachable from b and not from a ("rev-list --count a..b");
// nothing when git fails.
std::optional<std::uint64_t> count_between_ids(const std::filesystem::path& dir, std::string_view a,
                                               std::string_view b);

// short_id (git/history.h) of a full id: git's abbreviation when first asked,
// kept, so a view shown before names its commits without git. (An abbreviation
// git would lengthen once other objects share its prefix stays as it was, like
// the short ids of the commit lists kept with a view.) Any other text is asked
// of git each time. Never throws.
std::string short_id_of_id(const std::filesystem::path& dir, std::string_view id);

// The commit an object peels to (resolve_commit of a full id): a tag object's
// commit, or a commit's own id. Throws as resolve_commit does.
std::string commit_of_object_id(const std::filesystem::path& dir, std::string_view id);
// Whether commit_of_object_id of `id` would answer from memory.
bool commit_of_object_known(const std::filesystem::path& dir, std::string_view id);

// The full id an abbreviation resolved to, as remember_abbreviation stored it.
std::optional<std::string> remembered_abbreviation(const std::filesystem::path& dir,
                                                   std::string_view abbreviation);
void remember_abbreviation(const std::filesystem::path& dir, std::string_view abbreviation,
                           std::string id);

}  // namespace qm::git
