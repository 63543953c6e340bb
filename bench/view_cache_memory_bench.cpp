// The heap the view caches hold against their budgets, in process: each of a
// repository's six caches filled past its budget with real values (commit and
// range diffs, working snapshots, file texts, tree listings, blame maps) read
// from a generated repository, the heap in use (glibc mallinfo2, main arena,
// all work on the main thread) measured before and after, beside the cache's
// own count of bytes. Target: heap held <= the budget.
//
//   view_cache_memory_bench [--mib N] [--commits N]
//
// --mib is the total, as VELDMARK_DIFF_CACHE_MIB (default 32); the repository
// has --commits commits (default 400) over 300 files of 80 lines.
#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/size_estimates.h"
#include "config/config.h"
#include "git/blame.h"
#include "git/blobs.h"
#include "git/diff_run.h"
#include "support/bench_args.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::arg_int;
using qm::bench::output_of;
using qm::bench::run;
using qm::bench::shell_quote;

const std::string kEnv = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";

std::string body(int file, int version) {
  std::string out;
  for (int l = 0; l < 80; ++l) {
    out += (version > 0 && l % 5 == version % 5)
               ? fmt::format("    changed in {} line {} of file {} = value;\n", version, l, file)
               : fmt::format("    ordinary line {} of file {} = value;\n", l, file);
  }
  return out;
}

// Commit c changes files c*7 .. c*7+29 (mod 300): diffs of 30 files each.
void build(const fs::path& repo, int commits) {
  run(kEnv + "git init -q -b main " + shell_quote(repo.string()));
  std::FILE* in =
      ::popen((kEnv + "git -C " + shell_quote(repo.string()) + " fast-import --quiet").c_str(), "w");
  for (int c = 0; c <= commits; ++c) {
    std::string block = fmt::format(
        "commit refs/heads/main\nmark :{}\ncommitter A <a@x> {} +0000\ndata 6\nchange\n", c + 1,
        1600000000 + c * 60);
    for (int k = 0; k < (c == 0 ? 300 : 30); ++k) {
      const int f = c == 0 ? k : (c * 7 + k) % 300;
      const std::string text = body(f, c);
      block += fmt::format("M 100644 inline src/f{}.cpp\ndata {}\n{}\n", f, text.size(), text);
    }
    std::fputs(block.c_str(), in);
  }
  ::pclose(in);
  run(kEnv + "git -C " + shell_quote(repo.string()) + " checkout -q -f main");
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Fills `cache` with values from `make(i)` until their estimates add up to
// 1.5 x its budget, then reports.
template <class V>
void fill(const char* name, qm::cache::Cache<V>& cache,
          const std::function<std::shared_ptr<const V>(int)>& make,
          const std::function<std::size_t(const V&)>& estimate) {
  ::malloc_trim(0);
  const std::size_t before = heap_in_use();
  std::size_t offered = 0;
  int i = 0;
  while (offered < cache.budget() + cache.budget() / 2) {
    std::shared_ptr<const V> value = make(i);
    const std::size_t size = estimate(*value);
    offered += size;
    cache.insert(fmt::format("k{}", i), std::move(value), size);
    ++i;
  }
  const std::size_t after = heap_in_use();
  const qm::cache::CacheStats stats = cache.stats();
  const double held = static_cast<double>(after) - static_cast<double>(before);
  std::printf(
      "%-15s budget %9llu  stats bytes %9llu  entries %5llu  heap held %9.0f  heap / budget "
      "%.2f  heap / bytes %.2f  (%s)\n",
      name, static_cast<unsigned long long>(stats.budget),
      static_cast<unsigned long long>(stats.bytes), static_cast<unsigned long long>(stats.entries),
      held, held / static_cast<double>(stats.budget), held / static_cast<double>(stats.bytes),
      held <= static_cast<double>(stats.budget) ? "within" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = arg_int(argc, argv, "--mib", 32);
  const int commits = arg_int(argc, argv, "--commits", 400);
  char tmpl[] = "/tmp/qm-view-cache-memory-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path repo = dir / "repo";
  build(repo, commits);
  std::vector<std::string> ids;
  {
    const std::string text = output_of(kEnv + "git -C " + shell_quote(repo.string()) +
                                       " rev-list --reverse main");
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      ids.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  const auto id = [&](int i) { return ids[1 + static_cast<std::size_t>(i) % (ids.size() - 1)]; };
  const qm::Config config;
  const qm::DiffLimits& limits = config.commit_diff_limits;
  const auto budgets = qm::cache::split_budget(static_cast<std::uint64_t>(mib) << 20);
  std::printf("%s; total %d MiB; %zu commits of 30 changed files (80-line files)\n",
              output_of("git --version").c_str(), mib, ids.size());

  {
    qm::cache::Cache<qm::git::CommitDiff> cache(budgets.commit);
    fill<qm::git::CommitDiff>(
        "commit_cache", cache,
        [&](int i) {
          return std::make_shared<const qm::git::CommitDiff>(qm::git::commit_diff(repo, id(i), limits));
        },
        [](const qm::git::CommitDiff& v) { return qm::cache::commit_diff_size_estimate(v); });
  }
  {
    qm::cache::Cache<qm::git::RangeDiff> cache(budgets.diff);
    fill<qm::git::RangeDiff>(
        "diff_cache", cache,
        [&](int i) {
          return std::make_shared<const qm::git::RangeDiff>(
              qm::git::file_diff(repo, id(i), id(i + 3), limits));
        },
        [](const qm::git::RangeDiff& v) { return qm::cache::range_diff_size_estimate(v); });
  }
  {
    // A dirty checkout: 20 files changed on disk (a snapshot of 60 holds more
    // than this cache's whole budget, so none would be kept).
    for (int f = 0; f < 20; ++f) {
      std::FILE* out = std::fopen((repo / fmt::format("src/f{}.cpp", f * 5)).c_str(), "w");
      const std::string text = body(f * 5, 9999);
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
    qm::cache::Cache<qm::git::WorkingSnapshot> cache(budgets.snapshot);
    const qm::git::RepoLocation location{repo, std::nullopt};
    fill<qm::git::WorkingSnapshot>(
        "snapshot_cache", cache,
        [&](int) {
          return std::make_shared<const qm::git::WorkingSnapshot>(qm::git::WorkingSnapshot{
              qm::git::run_diff(location, config.worktree_diff_limits), "2026-01-01T00:00:00Z"});
        },
        [](const qm::git::WorkingSnapshot& v) {
          return qm::cache::snapshot_size_estimate(v.diff, v.snapshot_at);
        });
  }
  {
    qm::cache::Cache<qm::cache::BlobValue> cache(budgets.blob);
    fill<qm::cache::BlobValue>(
        "blob_cache", cache,
        [&](int i) {
          return std::make_shared<const qm::cache::BlobValue>(qm::cache::BlobValue{
              qm::git::read_blob_in(repo, id(i / 30), fmt::format("src/f{}.cpp", i % 300),
                                    qm::kMaxContentBytes),
              true});
        },
        [](const qm::cache::BlobValue& v) { return qm::cache::blob_size_estimate(v); });
  }
  {
    qm::cache::Cache<qm::git::TreeListing> cache(budgets.tree);
    fill<qm::git::TreeListing>(
        "tree_cache", cache,
        [&](int i) {
          return std::make_shared<const qm::git::TreeListing>(
              qm::git::list_tree_paths(repo, id(i), config.index_max_files));
        },
        [](const qm::git::TreeListing& v) { return qm::cache::tree_size_estimate(v); });
  }
  {
    qm::cache::Cache<qm::git::BlameMap> cache(budgets.blame);
    fill<qm::git::BlameMap>(
        "blame_cache", cache,
        [&](int i) {
          return std::make_shared<const qm::git::BlameMap>(
              qm::git::blame_porcelain(repo, id(i / 20), fmt::format("src/f{}.cpp", i % 300)));
        },
        [](const qm::git::BlameMap& v) { return qm::cache::blame_size_estimate(v); });
  }
  fs::remove_all(dir);
  return 0;
}
