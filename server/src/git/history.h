#pragma once
// History readers: one commit, the last N commits of a revision, the commits of
// a range with those that came in through merges marked, merge bases,
// ancestry, full and short ids, and the tree to diff against in a repository
// without commits. Each is one or two git commands run in a checkout folder;
// listings use the one COMMIT_FORMAT so their parsing is exact.
//
// Readers that must produce a record throw git::GitError with the runner's
// text (or a text of their own, stated below); readers that give a best-effort
// value never throw. Revisions beginning with "-" are refused before git starts.
// Stateless; run on blocking jobs, any number at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/location.h"

namespace qm::git {

// Every field ended by a NUL byte: git stops a message at a NUL and no id,
// name or date holds one, so no subject or body can forge a field or a record
// (any other byte may stand in them). A commit is always COMMIT_FIELDS fields;
// git's own line feed after each commit opens the next one's first field.
// Always paired with "--date=iso-strict-local", so the date is strict ISO 8601
// in local time.
inline constexpr std::string_view COMMIT_FORMAT =
    "--format=%H%x00%h%x00%an%x00%ad%x00%s%x00%b%x00%P%x00";
inline constexpr std::size_t COMMIT_FIELDS = 7;

// git's id of the empty tree: what a repository without commits diffs against.
inline constexpr std::string_view EMPTY_TREE_ID = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

struct CommitInfo {
  std::string sha;
  std::string short_id;
  std::string author;
  std::string date;
  std::string subject;
  std::string body;  // trimmed
  // Lines inserted and deleted against the first parent; 0 until commit_stat fills them.
  std::int64_t adds = 0;
  std::int64_t dels = 0;
  std::vector<std::string> parents;  // empty for a root commit
  // Only from range_commits: the commit is not on the first-parent chain of the
  // range's end, so it came in through a merge.
  bool via_merge = false;

  bool operator==(const CommitInfo&) const = default;
};

// Parses COMMIT_FORMAT output, keeping git's order. Records without an id are
// skipped; a record cut short gets empty fields for the ones missing.
std::vector<CommitInfo> parse_commits(std::string_view text);

// One commit with its statistics. Throws GitError: git's text, or
// "no such commit: {rev}" when git printed no record.
CommitInfo commit_info(const std::filesystem::path& dir, std::string_view rev);
// The same record without statistics (adds and dels 0), for a caller that
// counts the lines itself: one git command fewer.
CommitInfo commit_record(const std::filesystem::path& dir, std::string_view rev);

// The last `n` commits reachable from `rev`, oldest first, with statistics.
std::vector<CommitInfo> log_commits(const std::filesystem::path& dir, std::string_view rev,
                                    std::uint64_t n);

// The commits of a..b, oldest first, with via_merge set and no statistics (a
// caller fetches them for the commits it shows). One git run.
std::vector<CommitInfo> range_commits(const std::filesystem::path& dir, std::string_view a,
                                      std::string_view b);
// The first-parent chain of a whole listing of a range (every commit
// reachable from its end and not from its start), newest first: the commits
// "log --first-parent" of the range gives. Pointers into `commits`.
std::vector<const CommitInfo*> first_parent_chain(const std::vector<CommitInfo>& commits);
// Sets via_merge on a whole listing of a range (every commit reachable from its
// end and not from its start): true for each commit off the first-parent chain
// of the end, as "log --first-parent" of the range would leave it out.
void mark_merged_in(std::vector<CommitInfo>& commits);

// The merge base of a and b; when git lists several, the one with the latest
// committer time, the later listed on a tie. Nothing only when git says the two
// share no history (exit 1, no output); any other failure (an unknown revision,
// the time limit, an abandoned request) throws GitError.
std::optional<std::string> merge_bases(const std::filesystem::path& dir, std::string_view a,
                                       std::string_view b);

struct CommitTime {
  std::int64_t seconds = 0;  // committer time; 0 when unknown
  std::string id;
};
CommitTime commit_time(const std::filesystem::path& dir, std::string_view id);

// Whether a is an ancestor of (or equal to) b. Throws GitError
// "merge-base --is-ancestor failed (exit {status})" for an exit status other
// than 0 or 1 (an unknown revision gives 128), or the runner's text.
bool is_ancestor_in(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// The full id of the commit `rev` names. Throws GitError
// "git rev-parse --verify --quiet --end-of-options {rev}^{commit} failed".
std::string resolve_commit(const std::filesystem::path& dir, std::string_view rev);

// git's abbreviated id; the first 7 characters of `id` when git gives none.
std::string short_id(const std::filesystem::path& dir, std::string_view id);
// git's abbreviated id; nothing when git gives none.
std::optional<std::string> abbreviation_of(const std::filesystem::path& dir, std::string_view id);

// "HEAD" when HEAD names a commit; otherwise EMPTY_TREE_ID.
std::string head_or_empty_tree(const RepoLocation& location);

}  // namespace qm::git
