#pragma once
// Diff runs: the changes of one commit, between two commits, and of a
// checkout's working tree (with the files git does not track yet), each parsed
// while git writes it. When a limit is reached the parser stops and git's
// process group is killed at once, so a huge diff costs only the part shown.
//
// Synchronous; run on the request's blocking job. Each run holds one permit of
// the current thread's git limiter for its whole length and runs git as an
// os::ChildRun, so git is listed among the running commands and is stopped at
// the time limit (the result is then cut with "timeout") or within about 25 ms
// of the request's CancelFlag being set (GitError "the diff was abandoned").
// Standard output is parsed on the caller's thread. Errors are thrown as
// git::GitError.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/diff_limits.h"
#include "diff/diff_types.h"
#include "git/history.h"
#include "git/location.h"
#include "os/beneath.h"

namespace qm::git {

using git::RepoLocation;

struct CommitDiff {
  diff::DiffSet diff;
  git::CommitInfo commit;
  std::optional<std::string> parent;  // first parent; absent for a root commit
  std::optional<std::string> parent_short;  // git's abbreviation of `parent`
};

// One consistent reading of a checkout's uncommitted changes (run_diff's
// result) and when it was taken (RFC 3339, UTC). Shared, never changed.
struct WorkingSnapshot {
  diff::DiffSet diff;
  std::string snapshot_at;
};

struct RangeDiff {
  diff::DiffSet diff;
  std::vector<git::CommitInfo> commits;  // oldest first, with line counts
  std::string head_short;
  std::string base_short;
};

// How a streaming run treats a git that fails on its own (bad revision, not a
// repository): ignored (the caller's next step reports the problem; standard
// error goes to the null device) or reported (standard error is collected on a
// side thread, capped, and becomes the GitError).
enum class GitFailure { Ignore, Report };

// What a format of the command's own writes before the diff: `fields` fields,
// each ended by a NUL byte.
struct OutputHeader {
  std::size_t fields = 0;
  std::string bytes;  // as git wrote them, NULs included
};

// Lines a diff adds and deletes, every content line counted whether its row is
// held or not: the same sums as git's numstat (a binary file counts none).
struct LineTotals {
  std::int64_t adds = 0;
  std::int64_t dels = 0;
};

// What a run reads from git's output besides the rows.
struct DiffRunExtras {
  // Past a limit the run reads on to git's end, counting lines only, so that
  // `totals` covers the whole diff. Otherwise git is killed at the limit.
  bool count_all = false;
  // The whole diff's totals; nothing when the run ended before git did (a
  // limit without count_all, or the time limit).
  std::optional<LineTotals> totals;
  // With "-t" and "--raw" among the arguments: the folders git lists as added
  // in the raw lines it writes before the patch.
  std::vector<std::string> added_trees;
};

// Arguments that make git list the trees it adds before the patch.
inline constexpr std::array<std::string_view, 2> RAW_TREE_ARGS = {"-t", "--raw"};

// Runs one git "diff" or "show" command at `location` and parses its output as
// it arrives. Arguments are checked by the option check before git starts.
// With `header` given, its fields are stored in header->bytes instead of
// parsed; fewer NULs there than header->fields means git stopped first. Every
// file's adds and dels are its exact counts as far as the run read it (a file
// cut at a row limit still counts the lines past it).
diff::DiffSet run_diff_command(const RepoLocation& location, const std::vector<std::string>& args,
                               const DiffLimits& limits,
                               GitFailure on_failure = GitFailure::Ignore,
                               OutputHeader* header = nullptr, DiffRunExtras* extras = nullptr);

// The changes of commit `rev` against its first parent, with the commit's
// details and the folders it adds, all from one git run: the record and the
// parent's abbreviation from its format, the added folders from its raw tree
// lines, the line counts from every line of the diff (read to git's end when
// the rows were cut). Only when that run failed or stopped before the record is
// it asked for apart (so a bad revision fails with the record reader's error),
// and only when git's time limit ended the count does git count the lines.
CommitDiff commit_diff(const std::filesystem::path& checkout, std::string_view rev,
                       const DiffLimits& limits);

// The changes from `base` to `head`, with the commits of base..head and the
// short ids of both ends. Past a limit git's output is read to its end, so a
// cut file counts every line it changes. The added folders come from the diff's own run; the
// commits and their counts are listed on a helper thread meanwhile, as fan-out
// work under the bulk limiter.
RangeDiff file_diff(const std::filesystem::path& checkout, std::string_view base,
                    std::string_view head, const DiffLimits& limits);

// The uncommitted changes of a checkout against HEAD (the empty tree without
// commits), then its untracked files as wholly added files, unless the tracked
// diff was already cut. Rows of untracked files do not count toward max_rows.
// A tracked file cut at a limit counts every line it changes.
diff::DiffSet run_diff(const RepoLocation& location, const DiffLimits& limits);

// The diff of one file between two commits (`revisions` = base, head) or of
// one commit against the work tree (`revisions` = base alone), with `context`
// lines around each change; `old_path`, when given, is asked for too so git
// pairs a rename again. The file-count and row limits of `limits` are lifted,
// its byte and time limits kept; `truncated` says when they cut the file.
// Throws GitError (a refused argument, or git's own failure).
struct OneFileDiff {
  std::optional<diff::DiffFile> file;  // nothing when git shows no change of `path`
  std::optional<diff::Truncation> truncated;
};
OneFileDiff one_file_diff(const RepoLocation& location, const std::vector<std::string>& revisions,
                          std::string_view path, const std::optional<std::string>& old_path,
                          const DiffLimits& limits, std::uint32_t context);

// The path `path` had at `base` when git finds it renamed between `base` and
// `head` (rename detection over the whole diff, without its text); nothing
// otherwise. Throws GitError as one_file_diff does.
std::optional<std::string> renamed_from(const RepoLocation& location, std::string_view base,
                                        std::string_view head, std::string_view path);

// Paths git lists as untracked and not ignored, in git's order; empty when git fails.
std::vector<std::string> untracked_files(const RepoLocation& location);

// Largest untracked file shown as text; larger ones are one notice row.
inline constexpr std::uint64_t kMaxUntrackedBytes = 8ull << 20;
// Bytes searched for a zero byte to tell a binary file.
inline constexpr std::size_t kBinarySniffBytes = 8000;

// An untracked file opened as the working diff opens it: resolved and opened
// in one step beneath `root` (os/beneath.h), without blocking, and a regular
// file; an empty handle otherwise (a FIFO, a folder, a link that leaves the
// root or leads nowhere). The working diff lists exactly the untracked files
// this opens, so whatever counts them must open them the same way.
os::UniqueFd open_untracked_file(const os::Folder& root, std::string_view path);

// Lines of an open regular file from its start: line feeds plus one for a
// last line without one; 0 for a binary file or one that cannot be read.
std::uint64_t file_line_count(const os::UniqueFd& fd);

// An untracked file read from disk as a wholly added file: at most `max_rows`
// "add" rows, then "… file truncated" when more lines remain (the rest is
// only counted: `adds` is every line of the file). Nothing when the path
// leaves `root` (links resolved; the name is resolved and opened in one step,
// os/beneath.h), vanished, cannot be read or is not a regular file.
std::optional<diff::DiffFile> whole_file_diff(const os::Folder& root, std::string_view path,
                                              std::uint64_t max_rows);
std::optional<diff::DiffFile> whole_file_diff(const std::filesystem::path& root,
                                              std::string_view path, std::uint64_t max_rows);

}  // namespace qm::git
