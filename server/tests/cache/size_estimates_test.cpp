// The size estimates against the heap the allocator really hands out: values
// of the shapes the views store are built and kept in a cache, and the heap
// they hold (glibc's own count of blocks in use) must not exceed what the
// estimate charged against the budget, nor fall far below it.
#include "cache/size_estimates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <memory>
#include <string>

#include "cache/cache.h"

#if defined(__SANITIZE_ADDRESS__)
#define QM_HEAP_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_HEAP_COUNTED 0
#endif
#endif
#ifndef QM_HEAP_COUNTED
#define QM_HEAP_COUNTED 1
#endif

namespace qm::cache {
namespace {

using diff::LineKind;
using diff::Row;
using diff::Segment;

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Heap held by `count` values made by `make`, kept in a cache as the views
// keep them, against the sum of their estimates.
template <class V>
void expect_estimate_holds(const char* what, int count, const std::function<V(int)>& make,
                           const std::function<std::size_t(const V&)>& estimate) {
  if (!QM_HEAP_COUNTED) GTEST_SKIP() << "the address checker's allocator keeps no such count";
  Cache<V> cache(std::size_t{1} << 40);
  {
    // What the first use of the formatting and test libraries keeps for good.
    const V warm = make(count);
    (void)estimate(warm);
  }
  ::malloc_trim(0);
  const std::size_t before = heap_in_use();
  std::size_t charged = 0;
  for (int i = 0; i < count; ++i) {
    auto value = std::make_shared<const V>(make(i));
    const std::size_t size = estimate(*value);
    charged += size;
    cache.insert(kCommit + ":" + kCommit.substr(0, 30) + std::to_string(i), std::move(value), size);
  }
  const std::size_t held = heap_in_use() - before;
  EXPECT_LE(held, charged) << what;
  EXPECT_GE(held, charged * 3 / 4) << what << ": the estimate wastes the budget";
  EXPECT_EQ(cache.stats().bytes, charged) << what;
}

diff::DiffFile diff_file(int i) {
  diff::DiffFile file;
  file.path = fmt::format("src/module_{}/file_{}.cpp", i % 7, i);
  file.rows.push_back(Row{LineKind::Hunk, {}, {}, std::string("@@ -1,80 +1,80 @@"), {}});
  for (std::uint32_t l = 1; l <= 80; ++l) {
    if (l % 5 == 0) {
      file.rows.push_back(Row{LineKind::Del, l, {},
                              std::vector<Segment>{{false, "    ordinary line "},
                                                   {true, std::to_string(l)},
                                                   {false, " of the file = value;"}},
                              {}});
      file.rows.push_back(Row{LineKind::Add, {}, l, fmt::format("    changed line {} = v;", l), {}});
    } else {
      // Short rows cost their object more than their text.
      file.rows.push_back(Row{LineKind::Ctx, l, l, std::string(l % 3 == 0 ? "}" : "  x = 1;"), {}});
    }
  }
  return file;
}

TEST(SizeEstimates, DiffValuesHoldNoMoreHeapThanCharged) {
  expect_estimate_holds<git::CommitDiff>(
      "commit diff", 40,
      [](int i) {
        git::CommitDiff d;
        for (int f = 0; f < 10; ++f) d.diff.files.push_back(diff_file(i * 10 + f));
        d.diff.added_folders = {"src/module_1", "src"};
        d.commit.sha = kCommit;
        d.commit.short_id = kCommit.substr(0, 7);
        d.commit.author = "A Person <a.person@example.org>";
        d.commit.subject = "Change the ordinary lines of every module file";
        d.commit.parents = {kCommit};
        d.parent = kCommit;
        return d;
      },
      commit_diff_size_estimate);
  expect_estimate_holds<git::RangeDiff>(
      "range diff", 40,
      [](int i) {
        git::RangeDiff d;
        for (int f = 0; f < 10; ++f) d.diff.files.push_back(diff_file(i * 10 + f));
        for (int c = 0; c < 20; ++c) {
          git::CommitInfo info;
          info.sha = kCommit;
          info.subject = fmt::format("commit number {} of the range", c);
          d.commits.push_back(std::move(info));
        }
        d.head_short = "0123456";
        return d;
      },
      range_diff_size_estimate);
  expect_estimate_holds<git::WorkingSnapshot>(
      "snapshot", 40,
      [](int i) {
        git::WorkingSnapshot s;
        for (int f = 0; f < 10; ++f) s.diff.files.push_back(diff_file(i * 10 + f));
        s.snapshot_at = "2026-01-01T00:00:00.123456789Z";
        return s;
      },
      [](const git::WorkingSnapshot& s) { return snapshot_size_estimate(s.diff, s.snapshot_at); });
}

TEST(SizeEstimates, ListingsBlobsAndBlameHoldNoMoreHeapThanCharged) {
  expect_estimate_holds<git::TreeListing>(
      "tree", 20,
      [](int i) {
        git::TreeListing t;
        for (int p = 0; p < 500; ++p) t.paths.push_back(fmt::format("src/d{}/f{}.c", i, p));
        return t;
      },
      tree_size_estimate);
  expect_estimate_holds<BlobValue>(
      "blob", 200,
      [](int i) {
        return BlobValue{std::string(2000 + static_cast<std::size_t>(i) * 37, 'x'), true};
      },
      blob_size_estimate);
  expect_estimate_holds<git::BlameMap>(
      "blame", 40,
      [](int) {
        git::BlameMap m;
        for (std::uint32_t l = 1; l <= 400; ++l) m.emplace(l, kCommit);
        return m;
      },
      blame_size_estimate);
}

}  // namespace
}  // namespace qm::cache
