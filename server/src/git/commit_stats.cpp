#include "git/commit_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/decimal.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "git/limiter.h"
#include "os/child_run.h"
#include "runtime/job_flags.h"

namespace qm::git {
namespace {

constexpr std::size_t kMaxCachedCommits = 200000;
constexpr std::size_t kCommitsPerRun = 400;
// Fewer commits than this are not worth a process of their own.
constexpr std::size_t kMinCommitsPerRun = 48;

struct LineCounts {
  std::int64_t adds = 0;
  std::int64_t dels = 0;
};

struct StatCache {
  std::mutex mu;
  std::unordered_map<std::string, LineCounts> counts;
};

StatCache& stat_cache() {
  static StatCache cache;
  return cache;
}

bool is_commit_id_line(std::string_view line) {
  if (line.size() < 7) return false;
  for (char c : line) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A decimal number as git prints it; a leading "+" is accepted besides "-".
std::optional<std::int64_t> parse_signed(std::string_view text) {
  return base::parse_decimal<std::int64_t>(text);
}

// Reads "--format=%H --shortstat" output in pieces as they arrive: a line of 7
// or more hex digits names the current commit, the next other line is its
// summary. A line longer than any git writes here is skipped whole.
class ShortstatReader {
 public:
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!overlong_) {
        if (line_.size() + piece.size() > kMaxLine) {
          overlong_ = true;
          line_.clear();
        } else {
          line_.append(piece);
        }
      }
      if (end == std::string_view::npos) return;
      if (!overlong_) take_line(line_);
      line_.clear();
      overlong_ = false;
      bytes.remove_prefix(end + 1);
    }
  }
  void finish() {
    if (!overlong_ && !line_.empty()) take_line(line_);
    line_.clear();
  }
  std::unordered_map<std::string, LineCounts>& found() { return found_; }

 private:
  static constexpr std::size_t kMaxLine = 4096;

  void take_line(std::string_view raw) {
    const std::string_view line = base::trim_unicode_whitespace(raw);
    if (line.empty()) return;
    if (is_commit_id_line(line)) {
      current_ = std::string(line);
    } else if (current_) {
      found_[*current_] = {parse_shortstat(line, "insertion"), parse_shortstat(line, "deletion")};
      current_.reset();
    }
  }

  std::string line_;
  bool overlong_ = false;
  std::optional<std::string> current_;
  std::unordered_map<std::string, LineCounts> found_;
};

// Keeps each of `ids` with its counts from `found`, or (0, 0) when git printed
// no summary for it (a commit that changes no file).
template <class Ids>
void store_counts(const Ids& ids, std::size_t count,
                  const std::unordered_map<std::string, LineCounts>& found) {
  StatCache& cache = stat_cache();
  std::lock_guard lock(cache.mu);
  // Dropping everything is crude but keeps memory bounded; commits are
  // cheap to count again.
  if (!cache.counts.empty() && cache.counts.size() + count > kMaxCachedCommits) {
    cache.counts.clear();
  }
  for (const std::string& id : ids) {
    auto hit = found.find(id);
    cache.counts.insert_or_assign(id, hit == found.end() ? LineCounts{} : hit->second);
  }
}

// One git run for up to kCommitsPerRun ids; nothing when git fails.
std::optional<std::unordered_map<std::string, LineCounts>> run_chunk(
    const std::filesystem::path& dir, std::vector<std::string>::const_iterator begin,
    std::vector<std::string>::const_iterator end) {
  // --root: see run_segment.
  std::vector<std::string> args = {"show", "--format=%H", "--first-parent", "--shortstat",
                                   "--root"};
  args.insert(args.end(), git::DIFF_SAFETY_ARGS.begin(), git::DIFF_SAFETY_ARGS.end());
  args.emplace_back("--end-of-options");
  std::string output;
  try {
    for (auto it = begin; it != end; ++it) {
      git::require_revision(*it);
      args.push_back(*it);
    }
    args.emplace_back("--");
    output = git::run_ok_in(dir, args);
  } catch (const git::GitError&) {
    return std::nullopt;
  }

  ShortstatReader reader;
  reader.feed(output);
  reader.finish();
  return std::move(reader.found());
}

// Runs and stores one chunk of `missing`.
void count_chunk(const std::filesystem::path& dir, const std::vector<std::string>& missing,
                 std::size_t start, std::size_t per_run) {
  auto begin = missing.cbegin() + static_cast<std::ptrdiff_t>(start);
  auto end =
      missing.cbegin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), start + per_run));
  std::optional<std::unordered_map<std::string, LineCounts>> found = run_chunk(dir, begin, end);
  if (!found) return;
  const std::span<const std::string> chunk(begin, end);
  store_counts(chunk, chunk.size(), *found);
}

// Runs tasks 0..tasks-1, taken in turn by this thread (under its own limiter)
// and by helper threads doing fan-out work (under the bulk limiter, carrying
// this request's cancel flag), so a long list is counted on several cores at
// once. The first exception stops the handing out and is rethrown here.
template <class Task>
void run_at_once(std::size_t tasks, std::size_t workers, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < tasks; i = next++) task(i);
    } catch (...) {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::current_exception();
      next = tasks;
    }
  };
  std::vector<std::thread> helpers;
  const std::optional<CancelFlag> flag = runtime::current_cancel_flag();
  for (std::size_t h = 1; h < std::min(workers, tasks); ++h) {
    try {
      helpers.emplace_back([&work, flag] {
        runtime::with_cancel_flag(flag, [&] { runtime::with_bulk_flag(work); });
      });
    } catch (const std::system_error&) {
      break;  // no thread to spare: the others share the tasks
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// This thread and one helper per permit the bulk limiter lets one repository hold.
std::size_t stat_workers() {
  return std::min<std::size_t>(1 + git::BULK_GIT_LIMITER().share(),
                               std::max(1u, std::thread::hardware_concurrency()));
}

// Counts `missing` in chunks at once. Chunks are small enough that a slow one
// holds up no more than its share.
void count_at_once(const std::filesystem::path& dir, const std::vector<std::string>& missing) {
  if (missing.empty()) return;
  const std::size_t workers = stat_workers();
  const std::size_t per_run = std::clamp<std::size_t>(
      (missing.size() + 2 * workers - 1) / (2 * workers), kMinCommitsPerRun, kCommitsPerRun);
  const std::size_t chunks = (missing.size() + per_run - 1) / per_run;
  run_at_once(chunks, workers,
              [&](std::size_t i) { count_chunk(dir, missing, i * per_run, per_run); });
}

// Runs git in `dir` under a permit, standard output handed to `sink` as it
// arrives. False when git was refused, could not run, was stopped or failed.
template <class Sink>
bool run_streaming_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const Sink& sink) {
  if (git::check_args(args)) return false;
  git::GitPermit permit = git::acquire_git_permit(git::limiter_for_current_thread(), dir);
  os::ChildRunOptions options;
  options.time_limit = std::chrono::seconds(git::GIT_TIME_LIMIT_SECS);
  options.use_cancel_flag = true;
  options.stderr_keep_bytes = std::nullopt;
  try {
    os::ChildRun run(git::git_command_in(dir, args), std::move(options));
    return run.finish(sink).success();
  } catch (const os::ProcessError&) {
    return false;
  }
}

// One git run over the part of the range a..b between two commits of its
// first-parent chain (`from` may be a itself), its output read as it arrives.
// Nothing when git fails or the output cannot be trusted.
std::optional<std::unordered_map<std::string, LineCounts>> run_segment(
    const std::filesystem::path& dir, std::string_view a, std::string_view from,
    std::string_view to) {
  // --root: a root commit counts its lines against the empty tree whatever
  // the repository's log.showRoot says (which "show" and "log" both follow).
  std::vector<std::string> args = {"log", "--format=%H", "--shortstat", "--root",
                                   "--diff-merges=first-parent"};
  args.insert(args.end(), git::LOG_SAFETY_ARGS.begin(), git::LOG_SAFETY_ARGS.end());
  ShortstatReader reader;
  try {
    // "from..to" alone would also list what `from` lacks of a's history: a
    // chain commit older than a merge of a's line through a second parent
    // does not descend from a, and its part would walk that line's history.
    git::require_revision(a);
    const std::string not_a = "^" + std::string(a);
    if (from == a) {
      git::append_revisions(args, {fmt::format("{}..{}", from, to)});
    } else {
      git::append_revisions(args, {fmt::format("{}..{}", from, to), not_a});
    }
    args.emplace_back("--");
    if (!run_streaming_in(dir, args, [&](std::string_view bytes) {
          reader.feed(bytes);
          return true;
        })) {
      return std::nullopt;
    }
  } catch (const git::GitError&) {
    return std::nullopt;
  }
  reader.finish();
  return std::move(reader.found());
}

// The ids of `commits` the cache does not hold, each once, in list order.
std::vector<std::string> missing_of(const std::vector<CommitInfo>& commits) {
  StatCache& cache = stat_cache();
  std::vector<std::string> missing;
  std::lock_guard lock(cache.mu);
  std::unordered_set<std::string_view> seen;
  for (const CommitInfo& commit : commits) {
    if (cache.counts.contains(commit.sha) || !seen.insert(commit.sha).second) continue;
    missing.push_back(commit.sha);
  }
  return missing;
}

// Copies the cached counts into `commits`; a commit not cached keeps its own.
void fill_from_cache(std::vector<CommitInfo>& commits) {
  StatCache& cache = stat_cache();
  std::lock_guard lock(cache.mu);
  for (CommitInfo& commit : commits) {
    auto hit = cache.counts.find(commit.sha);
    if (hit == cache.counts.end()) continue;
    commit.adds = hit->second.adds;
    commit.dels = hit->second.dels;
  }
}

// Counts a whole listing of a..b with "log --shortstat" over the range, which
// costs git less per commit than naming the commits. The range is cut at
// commits of its end's first-parent chain into one part per worker, each a
// range of its own ("c1..c2 ^a" holds exactly the range's commits merged in
// between), so the parts run at once and together count each commit once.
void count_range(const std::filesystem::path& dir, std::string_view a,
                 const std::vector<CommitInfo>& commits) {
  const std::vector<const CommitInfo*> chain = first_parent_chain(commits);  // newest first
  if (chain.empty()) return;
  // A caller doing fan-out work already holds one of the bulk limiter's
  // permits, which its helpers share: one part fewer runs at once.
  const std::size_t workers =
      runtime::bulk_flag() ? std::max<std::size_t>(1, stat_workers() - 1) : stat_workers();
  const std::size_t parts =
      std::clamp<std::size_t>(commits.size() / kMinCommitsPerRun, 1, std::min(workers, chain.size()));
  // Part k runs from ends[k] to ends[k + 1]: the range's start, then chain
  // commits oldest to newest, the last being the range's end.
  std::vector<std::string_view> ends = {a};
  for (std::size_t k = 1; k <= parts; ++k) {
    const std::size_t from_oldest = k * chain.size() / parts - 1;
    ends.push_back(chain[chain.size() - 1 - from_oldest]->sha);
  }
  std::vector<std::optional<std::unordered_map<std::string, LineCounts>>> found(parts);
  run_at_once(parts, workers, [&](std::size_t k) { found[k] = run_segment(dir, a, ends[k], ends[k + 1]); });

  std::unordered_map<std::string, LineCounts> all;
  bool whole = true;
  for (auto& part : found) {
    if (!part) {
      whole = false;
      continue;
    }
    all.merge(*part);
  }
  // A commit git printed no summary for changes no file, unless its part
  // failed: then only the counts read are kept.
  std::vector<std::string> ids;
  ids.reserve(commits.size());
  for (const CommitInfo& commit : commits) {
    if (whole || all.contains(commit.sha)) ids.push_back(commit.sha);
  }
  store_counts(ids, ids.size(), all);
}

}  // namespace

std::int64_t parse_shortstat(std::string_view line, std::string_view word) {
  std::string_view rest = line;
  for (;;) {
    std::size_t sep = rest.find(", ");
    std::string_view part = rest.substr(0, sep);
    if (part.find(word) != std::string_view::npos) {
      std::size_t start = 0;
      while (start < part.size() && std::isspace(static_cast<unsigned char>(part[start]))) ++start;
      std::size_t stop = start;
      while (stop < part.size() && !std::isspace(static_cast<unsigned char>(part[stop]))) ++stop;
      return parse_signed(part.substr(start, stop - start)).value_or(0);
    }
    if (sep == std::string_view::npos) return 0;
    rest.remove_prefix(sep + 2);
  }
}

std::vector<CommitInfo> commit_stat(const std::filesystem::path& dir,
                                    std::vector<CommitInfo> commits) {
  count_at_once(dir, missing_of(commits));
  fill_from_cache(commits);
  return commits;
}

std::vector<CommitInfo> range_commit_stat(const std::filesystem::path& dir, std::string_view a,
                                          std::vector<CommitInfo> commits) {
  const std::vector<std::string> missing = missing_of(commits);
  // A run over the range counts every commit in it, known or not: worth it
  // only when most are missing (a range shown before and since grown by a few
  // commits names those few instead).
  if (missing.size() < kMinCommitsPerRun || missing.size() * 3 < commits.size()) {
    count_at_once(dir, missing);
  } else {
    count_range(dir, a, commits);
  }
  fill_from_cache(commits);
  return commits;
}

}  // namespace qm::git
