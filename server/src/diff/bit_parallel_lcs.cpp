#include "diff/bit_parallel_lcs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace qm::diff {
namespace {

using Word = std::uint64_t;
using Seq = std::span<const char32_t>;

// For each character of `a`, the bit mask of the positions where it occurs.
class MatchMasks {
 public:
  explicit MatchMasks(Seq a) : words_((a.size() + 63) / 64) {
    ascii_.fill(-1);
    for (std::size_t i = 0; i < a.size(); ++i) {
      Word* mask = slot(a[i]);
      mask[i / 64] |= Word{1} << (i % 64);
    }
  }
  std::size_t words() const { return words_; }
  // The mask of `c`; nullptr when `a` does not contain it.
  const Word* find(char32_t c) const {
    if (c < 128) return ascii_[c] < 0 ? nullptr : &pool_[static_cast<std::size_t>(ascii_[c])];
    const auto it = std::lower_bound(wide_.begin(), wide_.end(), std::make_pair(c, std::size_t{0}));
    return it != wide_.end() && it->first == c ? &pool_[it->second] : nullptr;
  }

 private:
  Word* slot(char32_t c) {
    if (c < 128) {
      if (ascii_[c] < 0) {
        ascii_[c] = static_cast<long>(pool_.size());
        pool_.resize(pool_.size() + words_, 0);
      }
      return &pool_[static_cast<std::size_t>(ascii_[c])];
    }
    auto it = std::lower_bound(wide_.begin(), wide_.end(), std::make_pair(c, std::size_t{0}));
    if (it == wide_.end() || it->first != c) {
      it = wide_.insert(it, {c, pool_.size()});
      pool_.resize(pool_.size() + words_, 0);
    }
    return &pool_[it->second];
  }

  std::size_t words_;
  std::array<long, 128> ascii_;
  std::vector<std::pair<char32_t, std::size_t>> wide_;  // sorted by character
  std::vector<Word> pool_;
};

// One column step: V' = (V + (V & M)) | (V & ~M), the addition carrying
// across words. A zero bit i of V marks that row i adds to the LCS.
void step(Word* v, const Word* mask, std::size_t words) {
  if (mask == nullptr) return;  // no match in this column: V is unchanged
  Word carry = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const Word x = v[w];
    const Word m = mask[w];
    const unsigned __int128 sum =
        static_cast<unsigned __int128>(x) + (x & m) + static_cast<unsigned __int128>(carry);
    carry = static_cast<Word>(sum >> 64);
    v[w] = static_cast<Word>(sum) | (x & ~m);
  }
}

// Bits set in w. Written out because without a CPU-specific flag the builtin
// becomes a library call, which dominated the profile.
inline std::size_t ones_in(Word w) {
  w = w - ((w >> 1) & 0x5555555555555555ull);
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((w * 0x0101010101010101ull) >> 56);
}

// Zero bits of v among its first `rows` bits: the LCS of a[0, rows) and the
// part of b the column covers.
std::size_t zeros_below(const Word* v, std::size_t rows) {
  std::size_t ones = 0;
  const std::size_t full = rows / 64;
  for (std::size_t w = 0; w < full; ++w) ones += ones_in(v[w]);
  if (rows % 64) {
    ones += ones_in(v[full] & ((Word{1} << (rows % 64)) - 1));
  }
  return rows - ones;
}

}  // namespace

std::size_t lcs_length(Seq a, Seq b) {
  if (a.empty() || b.empty()) return 0;
  const MatchMasks masks(a);
  std::vector<Word> v(masks.words(), ~Word{0});
  for (char32_t c : b) step(v.data(), masks.find(c), masks.words());
  return zeros_below(v.data(), a.size());
}

bool lcs_reaches(Seq a, Seq b, std::size_t needed) {
  if (needed == 0) return true;
  if (a.empty() || b.empty()) return false;
  const MatchMasks masks(a);
  std::vector<Word> v(masks.words(), ~Word{0});
  for (std::size_t j = 0; j < b.size(); ++j) {
    step(v.data(), masks.find(b[j]), masks.words());
    // Each remaining column adds at most one; test now and then, a count costs
    // as much as a step.
    if ((j + 1) % 64 == 0 && zeros_below(v.data(), a.size()) + (b.size() - j - 1) < needed) {
      return false;
    }
  }
  return zeros_below(v.data(), a.size()) >= needed;
}

std::vector<EditRun> lcs_edit_script(Seq a, Seq b) {
  const MatchMasks masks(a);
  const std::size_t words = std::max<std::size_t>(masks.words(), 1);
  // Column j holds V after the first j characters of b.
  std::vector<Word> columns((b.size() + 1) * words, ~Word{0});
  for (std::size_t j = 0; j < b.size(); ++j) {
    std::copy_n(&columns[j * words], words, &columns[(j + 1) * words]);
    step(&columns[(j + 1) * words], masks.find(b[j]), masks.words());
  }
  // Row i - 1 adds nothing to the LCS of column j exactly when its bit is set,
  // i.e. when LCS(i - 1, j) == LCS(i, j).
  const auto row_adds_nothing = [&](std::size_t i, std::size_t j) {
    return (columns[j * words + (i - 1) / 64] >> ((i - 1) % 64)) & 1;
  };

  // Walk back from the end; a match is always on some longest path.
  std::vector<EditOp> ops;
  ops.reserve(a.size() + b.size());
  std::size_t i = a.size(), j = b.size();
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      ops.push_back(EditOp::Equal);
      --i, --j;
    } else if (row_adds_nothing(i, j)) {
      ops.push_back(EditOp::Delete);
      --i;
    } else {
      ops.push_back(EditOp::Insert);
      --j;
    }
  }
  ops.insert(ops.end(), i, EditOp::Delete);
  ops.insert(ops.end(), j, EditOp::Insert);

  // Forward again, as runs; a gap's deletions come before its insertions.
  std::vector<EditRun> runs;
  std::size_t del = 0, ins = 0;
  const auto push = [&](EditOp op, std::size_t n) {
    if (n == 0) return;
    if (!runs.empty() && runs.back().op == op) {
      runs.back().length += n;
    } else {
      runs.push_back({op, n});
    }
  };
  const auto flush = [&] {
    push(EditOp::Delete, del);
    push(EditOp::Insert, ins);
    del = ins = 0;
  };
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (*it == EditOp::Equal) {
      flush();
      push(EditOp::Equal, 1);
    } else if (*it == EditOp::Delete) {
      ++del;
    } else {
      ++ins;
    }
  }
  flush();
  return runs;
}

}  // namespace qm::diff
