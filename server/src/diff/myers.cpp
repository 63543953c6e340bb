#include "diff/myers.h"

#include <algorithm>

namespace qm::diff {
namespace {

using Seq = std::span<const char32_t>;

// Collects the script while the recursion walks the sequences left to right.
// Deletions and insertions met between two equal stretches are held back so
// that a replacement always comes out as its deletions, then its insertions.
class ScriptBuilder {
 public:
  void equal(std::size_t n) {
    if (n == 0) return;
    flush_changes();
    push(EditOp::Equal, n);
  }
  void del(std::size_t n) { pending_del_ += n; }
  void ins(std::size_t n) { pending_ins_ += n; }
  std::vector<EditRun> take() {
    flush_changes();
    return std::move(runs_);
  }

 private:
  void push(EditOp op, std::size_t n) {
    if (!runs_.empty() && runs_.back().op == op) {
      runs_.back().length += n;
    } else {
      runs_.push_back({op, n});
    }
  }
  void flush_changes() {
    if (pending_del_ > 0) push(EditOp::Delete, pending_del_);
    if (pending_ins_ > 0) push(EditOp::Insert, pending_ins_);
    pending_del_ = pending_ins_ = 0;
  }
  std::vector<EditRun> runs_;
  std::size_t pending_del_ = 0;
  std::size_t pending_ins_ = 0;
};

struct Split {
  std::size_t x;
  std::size_t y;
};

// Finds a point on a shortest path through the edit graph of a and b (both
// non-empty, no common first or last character) by running the greedy search
// from both corners until the paths overlap. `v` is scratch space.
std::optional<Split> middle_snake(Seq a, Seq b, std::vector<std::ptrdiff_t>& v) {
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max_d = (n + m + 1) / 2;
  const std::ptrdiff_t offset = max_d + 1;
  const std::ptrdiff_t length = 2 * max_d + 3;
  // The arrays are filled lazily: before pass d every entry within d + 1 of
  // the middle holds what a fully initialised array would, and a lookup further
  // out reads as "not reached". Clearing all of them per call would cost
  // O(N + M) for each of the recursion's O(D) calls.
  if (v.size() < static_cast<std::size_t>(2 * length))
    v.resize(static_cast<std::size_t>(2 * length));
  std::ptrdiff_t* v1 = v.data();
  std::ptrdiff_t* v2 = v.data() + length;
  // Signed diagonal arithmetic gives the indexes, so the sequences are read
  // through pointers, like v1 and v2.
  const char32_t* const a_chars = a.data();
  const char32_t* const b_chars = b.data();
  v1[offset - 1] = v2[offset - 1] = -1;
  v1[offset] = v2[offset] = -1;
  v1[offset + 1] = v2[offset + 1] = 0;
  std::ptrdiff_t ready = 1;
  const auto reached = [&](const std::ptrdiff_t* arr, std::ptrdiff_t index) {
    return index - offset >= -ready && index - offset <= ready && arr[index] != -1;
  };
  const std::ptrdiff_t delta = n - m;
  // With an odd delta the forward path meets the reverse one; with an even
  // delta the reverse path meets the forward one.
  const bool front = (delta % 2) != 0;
  std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (std::ptrdiff_t d = 0; d < max_d; ++d) {
    while (ready < d + 1) {
      ++ready;
      v1[offset - ready] = v1[offset + ready] = -1;
      v2[offset - ready] = v2[offset + ready] = -1;
    }
    for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const std::ptrdiff_t k1o = offset + k1;
      std::ptrdiff_t x1 =
          (k1 == -d || (k1 != d && v1[k1o - 1] < v1[k1o + 1])) ? v1[k1o + 1] : v1[k1o - 1] + 1;
      std::ptrdiff_t y1 = x1 - k1;
      while (x1 < n && y1 < m && a_chars[x1] == b_chars[y1]) ++x1, ++y1;
      v1[k1o] = x1;
      if (x1 > n) {
        k1end += 2;  // ran off the right edge
      } else if (y1 > m) {
        k1start += 2;  // ran off the bottom edge
      } else if (front) {
        const std::ptrdiff_t k2o = offset + delta - k1;
        if (reached(v2, k2o)) {
          const std::ptrdiff_t x2 = n - v2[k2o];
          if (x1 >= x2) return Split{static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
        }
      }
    }
    for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const std::ptrdiff_t k2o = offset + k2;
      std::ptrdiff_t x2 =
          (k2 == -d || (k2 != d && v2[k2o - 1] < v2[k2o + 1])) ? v2[k2o + 1] : v2[k2o - 1] + 1;
      std::ptrdiff_t y2 = x2 - k2;
      while (x2 < n && y2 < m && a_chars[n - x2 - 1] == b_chars[m - y2 - 1]) ++x2, ++y2;
      v2[k2o] = x2;
      if (x2 > n) {
        k2end += 2;
      } else if (y2 > m) {
        k2start += 2;
      } else if (!front) {
        const std::ptrdiff_t k1o = offset + delta - k2;
        if (reached(v1, k1o)) {
          const std::ptrdiff_t x1 = v1[k1o];
          const std::ptrdiff_t y1 = offset + x1 - k1o;
          if (x1 >= n - x2)
            return Split{static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
        }
      }
    }
  }
  return std::nullopt;
}

void diff_into(Seq a, Seq b, ScriptBuilder& out, std::vector<std::ptrdiff_t>& scratch) {
  // A common prefix and suffix always lie on some shortest path.
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  out.equal(prefix);
  Seq ma = a.subspan(prefix, a.size() - prefix - suffix);
  Seq mb = b.subspan(prefix, b.size() - prefix - suffix);
  if (ma.empty() || mb.empty()) {
    out.del(ma.size());
    out.ins(mb.size());
  } else if (auto split = middle_snake(ma, mb, scratch)) {
    diff_into(ma.first(split->x), mb.first(split->y), out, scratch);
    diff_into(ma.subspan(split->x), mb.subspan(split->y), out, scratch);
  } else {
    // Only reachable when nothing is shared at all.
    out.del(ma.size());
    out.ins(mb.size());
  }
  out.equal(suffix);
}

}  // namespace

std::vector<EditRun> edit_script(Seq a, Seq b) {
  ScriptBuilder out;
  // Kept per thread: a fresh buffer per call cost more (allocation, zeroing,
  // page faults) than the search itself on long lines with few differences.
  thread_local std::vector<std::ptrdiff_t> scratch;
  diff_into(a, b, out, scratch);
  return out.take();
}

std::optional<std::size_t> common_length_within(Seq a, Seq b, std::size_t max_edits) {
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  const auto limit =
      static_cast<std::ptrdiff_t>(std::min<std::size_t>(max_edits, a.size() + b.size()));
  const std::ptrdiff_t offset = limit + 1;
  std::vector<std::ptrdiff_t> reach(static_cast<std::size_t>(2 * limit + 3), -1);
  // Indexed by signed diagonals, as are the sequences.
  std::ptrdiff_t* const v = reach.data();
  const char32_t* const a_chars = a.data();
  const char32_t* const b_chars = b.data();
  v[offset + 1] = 0;
  std::ptrdiff_t kstart = 0, kend = 0;
  for (std::ptrdiff_t d = 0; d <= limit; ++d) {
    for (std::ptrdiff_t k = -d + kstart; k <= d - kend; k += 2) {
      const std::ptrdiff_t ko = offset + k;
      std::ptrdiff_t x = (k == -d || (k != d && v[ko - 1] < v[ko + 1])) ? v[ko + 1] : v[ko - 1] + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a_chars[x] == b_chars[y]) ++x, ++y;
      v[ko] = x;
      if (x > n) {
        kend += 2;
      } else if (y > m) {
        kstart += 2;
      } else if (x == n && y == m) {
        return static_cast<std::size_t>((n + m - d) / 2);
      }
    }
  }
  return std::nullopt;
}

}  // namespace qm::diff
