#include "diff/intraline.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "diff/bit_parallel_lcs.h"
#include "diff/myers.h"

namespace qm::diff {
namespace {

// A text cut into characters, with the byte offset of each one (plus the end),
// so segments can be cut from the original bytes and always join back to them.
struct Chars {
  std::vector<char32_t> cps;
  std::vector<std::uint32_t> offsets;
};

void decode_into(std::string_view text, Chars& c) {
  c.cps.clear();
  c.offsets.clear();
  c.cps.reserve(text.size());
  c.offsets.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    c.offsets.push_back(static_cast<std::uint32_t>(pos));
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      c.cps.push_back(b);
      ++pos;
    } else {
      const auto step = base::decode_utf8(text, pos);
      c.cps.push_back(step.code_point);
      pos += step.length;
    }
  }
  c.offsets.push_back(static_cast<std::uint32_t>(text.size()));
}

Chars decode(std::string_view text) {
  Chars c;
  decode_into(text, c);
  return c;
}

std::span<const char32_t> trimmed(const std::vector<char32_t>& cps) {
  std::size_t lo = 0, hi = cps.size();
  while (lo < hi && base::is_unicode_whitespace(cps[lo])) ++lo;
  while (hi > lo && base::is_unicode_whitespace(cps[hi - 1])) --hi;
  return std::span<const char32_t>(cps).subspan(lo, hi - lo);
}

float ratio_of(std::size_t common, std::size_t total) {
  if (total == 0) return 1.0f;
  return 2.0f * static_cast<float>(common) / static_cast<float>(total);
}

// The smallest number of common characters that reaches kMinSimilarity for
// `total` characters, computed with the same single-precision ratio.
std::size_t min_common(std::size_t total) {
  std::size_t c = static_cast<std::size_t>(static_cast<double>(total) * 0.3);
  while (c > 0 && ratio_of(c - 1, total) >= kMinSimilarity) --c;
  while (ratio_of(c, total) < kMinSimilarity) ++c;
  return c;
}

// How many characters the two texts have in common as multisets: no common
// subsequence can be longer, so a pair that fails with it fails with Myers too.
std::size_t multiset_common(std::span<const char32_t> a, std::span<const char32_t> b) {
  std::array<std::uint16_t, 128> counts{};
  std::vector<char32_t> wide_a, wide_b;
  for (char32_t c : a) {
    if (c < 128) {
      ++counts[c];
    } else {
      wide_a.push_back(c);
    }
  }
  std::size_t common = 0;
  for (char32_t c : b) {
    if (c < 128) {
      if (counts[c] > 0) --counts[c], ++common;
    } else {
      wide_b.push_back(c);
    }
  }
  if (!wide_a.empty() && !wide_b.empty()) {
    std::sort(wide_a.begin(), wide_a.end());
    std::sort(wide_b.begin(), wide_b.end());
    std::size_t i = 0, j = 0;
    while (i < wide_a.size() && j < wide_b.size()) {
      if (wide_a[i] < wide_b[j]) {
        ++i;
      } else if (wide_b[j] < wide_a[i]) {
        ++j;
      } else {
        ++common, ++i, ++j;
      }
    }
  }
  return common;
}

// Myers's search is fast while a pair has few differences; past this many
// deleted plus inserted characters the bit-parallel method, whose cost does
// not grow with the differences, takes over. Both give shortest scripts.
constexpr std::size_t kMyersBudget = 64;

// Whether the trimmed texts reach kMinSimilarity: exactly the ratio test of the
// character diff, without computing a script.
bool similar_enough(const Chars& r, const Chars& a) {
  const auto tr = trimmed(r.cps);
  const auto ta = trimmed(a.cps);
  const std::size_t total = tr.size() + ta.size();
  if (total == 0) return true;
  const std::size_t needed = min_common(total);
  if (needed > std::min(tr.size(), ta.size())) return false;
  if (multiset_common(tr, ta) < needed) return false;
  const std::size_t max_edits = total - 2 * needed;
  if (common_length_within(tr, ta, std::min(max_edits, kMyersBudget))) return true;
  if (max_edits <= kMyersBudget) return false;
  return lcs_reaches(tr, ta, needed);
}

std::vector<EditRun> script_of(const Chars& r, const Chars& a) {
  if (common_length_within(r.cps, a.cps, kMyersBudget)) return edit_script(r.cps, a.cps);
  return lcs_edit_script(r.cps, a.cps);
}

void append(std::vector<Segment>& out, bool changed, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().changed == changed) {
    out.back().text.append(text);
  } else {
    out.push_back({changed, std::string(text)});
  }
}

std::string_view slice(std::string_view text, const Chars& c, std::size_t from, std::size_t n) {
  return text.substr(c.offsets[from], c.offsets[from + n] - c.offsets[from]);
}

}  // namespace

float similarity_ratio(std::string_view a, std::string_view b) {
  const Chars ca = decode(a);
  const Chars cb = decode(b);
  std::size_t common = 0;
  for (const EditRun& run : edit_script(ca.cps, cb.cps)) {
    if (run.op == EditOp::Equal) common += run.length;
  }
  return ratio_of(common, ca.cps.size() + cb.cps.size());
}

std::optional<std::pair<std::vector<Segment>, std::vector<Segment>>> compare_pair(
    std::string_view removed, std::string_view added) {
  if (removed.size() > kMaxCompareBytes || added.size() > kMaxCompareBytes) return std::nullopt;
  // Reused per thread: a diff compares thousands of pairs in a row.
  thread_local Chars r, a;
  decode_into(removed, r);
  decode_into(added, a);
  if (!similar_enough(r, a)) return std::nullopt;

  std::vector<Segment> left, right;
  std::size_t i = 0, j = 0;
  for (const EditRun& run : script_of(r, a)) {
    switch (run.op) {
      case EditOp::Equal:
        append(left, false, slice(removed, r, i, run.length));
        append(right, false, slice(added, a, j, run.length));
        i += run.length;
        j += run.length;
        break;
      case EditOp::Delete:
        append(left, true, slice(removed, r, i, run.length));
        i += run.length;
        break;
      case EditOp::Insert:
        append(right, true, slice(added, a, j, run.length));
        j += run.length;
        break;
    }
  }
  return std::make_pair(std::move(left), std::move(right));
}

void PendingRows::add(LineKind kind, std::optional<std::uint32_t> old_no,
                      std::optional<std::uint32_t> new_no, std::string_view text) {
  text_.append(text);
  rows_.push_back(Pending{text_.size(), old_no.value_or(0), new_no.value_or(0), kind,
                          old_no.has_value(), new_no.has_value()});
}

void PendingRows::make_room(std::size_t rows) {
  const std::size_t want = rows_.size() + rows;
  if (want > rows_.capacity()) rows_.reserve(std::max(want, 2 * rows_.capacity()));
}

std::string_view PendingRows::text(std::size_t i) const {
  const std::uint64_t begin = i == 0 ? 0 : rows_[i - 1].end;
  return std::string_view(text_).substr(begin, rows_[i].end - begin);
}

Row PendingRows::numbered(std::size_t i) const {
  const Pending& p = rows_[i];
  Row out;
  out.k = p.kind;
  if (p.has_old) out.o = p.old_no;
  if (p.has_new) out.n = p.new_no;
  return out;
}

std::vector<Row> word_diff(const PendingRows& pending) {
  const std::size_t n = pending.size();
  std::vector<Row> rows;
  rows.reserve(n);
  // Per run of pairs; kept across runs, so their memory is reused.
  std::vector<std::optional<std::pair<std::vector<Segment>, std::vector<Segment>>>> marked;
  const auto plain = [&](std::size_t idx) {
    Row& row = rows.emplace_back(pending.numbered(idx));
    std::get<std::string>(row.t).assign(pending.text(idx));
  };
  std::size_t i = 0;
  while (i < n) {
    if (pending.kind(i) != LineKind::Del) {
      plain(i++);
      continue;
    }
    std::size_t j = i;
    while (j < n && pending.kind(j) == LineKind::Del) ++j;
    std::size_t k = j;
    while (k < n && pending.kind(k) == LineKind::Add) ++k;
    const std::size_t pairs = std::min(j - i, k - j);
    marked.clear();
    for (std::size_t p = 0; p < pairs; ++p) {
      marked.push_back(compare_pair(pending.text(i + p), pending.text(j + p)));
    }
    for (std::size_t idx = i; idx < k; ++idx) {
      const bool removed = idx < j;
      const std::size_t p = removed ? idx - i : idx - j;
      if (p < pairs && marked[p]) {
        rows.emplace_back(pending.numbered(idx)).t =
            std::move(removed ? marked[p]->first : marked[p]->second);
      } else {
        plain(idx);
      }
    }
    i = k;
  }
  return rows;
}

}  // namespace qm::diff
