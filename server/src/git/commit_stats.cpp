#include "git/commit_stats.h"

#include <algorithm>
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
#include "runtime/job_flags.h"

namespace qm::git {
namespace {

constexpr std::size_t kMaxCachedCommits = 200000;
constexpr std::size_t kCommitsPerRun = 400;
// Fewer commits than this are not worth a process of their own.
constexpr std::size_t kMinCommitsPerRun = 48;
// This thread and one helper per permit of the bulk limiter.
constexpr std::size_t kStatWorkers = 4;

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

// One git run for up to kCommitsPerRun ids; nothing when git fails.
std::optional<std::unordered_map<std::string, LineCounts>> run_chunk(
    const std::filesystem::path& dir, std::vector<std::string>::const_iterator begin,
    std::vector<std::string>::const_iterator end) {
  std::vector<std::string> args = {"show", "--format=%H", "--first-parent", "--shortstat"};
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

  std::unordered_map<std::string, LineCounts> found;
  std::optional<std::string> current;
  std::string_view rest(output);
  while (!rest.empty()) {
    std::size_t line_end = rest.find('\n');
    std::string_view line = base::trim_unicode_whitespace(rest.substr(0, line_end));
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    if (line.empty()) continue;
    if (is_commit_id_line(line)) {
      current = std::string(line);
    } else if (current) {
      found[*current] = {parse_shortstat(line, "insertion"), parse_shortstat(line, "deletion")};
      current.reset();
    }
  }
  return found;
}

// Runs and stores one chunk of `missing`.
void count_chunk(const std::filesystem::path& dir, const std::vector<std::string>& missing,
                 std::size_t start, std::size_t per_run) {
  auto begin = missing.cbegin() + static_cast<std::ptrdiff_t>(start);
  auto end =
      missing.cbegin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), start + per_run));
  std::optional<std::unordered_map<std::string, LineCounts>> found = run_chunk(dir, begin, end);
  if (!found) return;
  StatCache& cache = stat_cache();
  std::lock_guard lock(cache.mu);
  const auto chunk_size = static_cast<std::size_t>(end - begin);
  // Dropping everything is crude but keeps memory bounded; commits are
  // cheap to count again.
  if (!cache.counts.empty() && cache.counts.size() + chunk_size > kMaxCachedCommits) {
    cache.counts.clear();
  }
  for (auto it = begin; it != end; ++it) {
    auto hit = found->find(*it);
    cache.counts.insert_or_assign(*it, hit == found->end() ? LineCounts{} : hit->second);
  }
}

// Counts `missing` in chunks taken in turn by this thread (under its own
// limiter) and by helper threads doing fan-out work (under the bulk limiter,
// carrying this request's cancel flag), so a long range is counted on several
// cores at once. Chunks are small enough that a slow one holds up no more than
// its share.
void count_at_once(const std::filesystem::path& dir, const std::vector<std::string>& missing) {
  if (missing.empty()) return;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(kStatWorkers, cores);
  const std::size_t per_run = std::clamp<std::size_t>(
      (missing.size() + 2 * workers - 1) / (2 * workers), kMinCommitsPerRun, kCommitsPerRun);
  const std::size_t chunks = (missing.size() + per_run - 1) / per_run;
  std::atomic<std::size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < chunks; i = next++) count_chunk(dir, missing, i * per_run, per_run);
    } catch (...) {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::current_exception();
      next = chunks;
    }
  };
  std::vector<std::thread> helpers;
  const std::optional<CancelFlag> flag = runtime::current_cancel_flag();
  for (std::size_t h = 1; h < std::min(workers, chunks); ++h) {
    try {
      helpers.emplace_back([&work, flag] {
        runtime::with_cancel_flag(flag, [&] { runtime::with_bulk_flag(work); });
      });
    } catch (const std::system_error&) {
      break;  // no thread to spare: the others share the chunks
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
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
  StatCache& cache = stat_cache();
  std::vector<std::string> missing;
  {
    std::lock_guard lock(cache.mu);
    std::unordered_set<std::string_view> seen;
    for (const CommitInfo& commit : commits) {
      if (cache.counts.contains(commit.sha) || !seen.insert(commit.sha).second) continue;
      missing.push_back(commit.sha);
    }
  }

  count_at_once(dir, missing);

  std::lock_guard lock(cache.mu);
  for (CommitInfo& commit : commits) {
    auto hit = cache.counts.find(commit.sha);
    if (hit == cache.counts.end()) continue;
    commit.adds = hit->second.adds;
    commit.dels = hit->second.dels;
  }
  return commits;
}

}  // namespace qm::git
