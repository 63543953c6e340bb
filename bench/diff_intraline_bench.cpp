// Intra-line step on the largest file a commit diff keeps: 15,000 removed lines
// followed by 15,000 added lines, each 2000 bytes (the longest compared), in
// several shapes: lightly edited pairs, unrelated pairs, pairs with the same
// characters in another order, and pairs edited right up to the similarity
// threshold (the most expensive pairs that are still highlighted).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "diff/intraline.h"

using qm::diff::LineKind;
using qm::diff::PendingRows;

namespace {

constexpr std::size_t kPairs = 15000;
constexpr std::size_t kBytes = 2000;

std::string random_line(std::mt19937& rng, std::string_view alphabet) {
  std::string s(kBytes, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// `line` with `edits` single characters replaced, spread over the line.
std::string edited(std::mt19937& rng, std::string line, std::size_t edits) {
  for (std::size_t i = 0; i < edits; ++i)
    line[rng() % line.size()] = static_cast<char>('A' + rng() % 26);
  return line;
}

// `line` with runs replaced so that about `share` of it stays in common.
std::string near_threshold(std::mt19937& rng, std::string line, double share) {
  const std::size_t block = 20;
  for (std::size_t at = 0; at + block <= line.size(); at += block) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) > share) {
      for (std::size_t k = at; k < at + block; ++k) line[k] = static_cast<char>('A' + rng() % 26);
    }
  }
  return line;
}

double run(const char* name, std::size_t pairs,
           const std::vector<std::pair<std::string, std::string>>& lines) {
  PendingRows rows;
  rows.make_room(2 * pairs);
  for (std::size_t i = 0; i < pairs; ++i)
    rows.add(LineKind::Del, 1, std::nullopt, lines[i % lines.size()].first);
  for (std::size_t i = 0; i < pairs; ++i)
    rows.add(LineKind::Add, std::nullopt, 1, lines[i % lines.size()].second);
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  const auto out = qm::diff::word_diff(rows);
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t highlighted = 0;
  for (const auto& r : out)
    highlighted += std::holds_alternative<std::vector<qm::diff::Segment>>(r.t);
  std::printf("%-44s %6zu pairs  %7.3f s wall  %7.3f s cpu  %6zu rows highlighted\n", name, pairs,
              secs, cpu, highlighted);
  return secs;
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  const std::string code = "abcdefghijklmnopqrstuvwxyz_(){};=+-*/ 0123456789";
  std::vector<std::pair<std::string, std::string>> light, unrelated, shuffled, threshold;
  for (int i = 0; i < 64; ++i) {
    const std::string base = random_line(rng, code);
    light.emplace_back(base, edited(rng, base, 8));
    unrelated.emplace_back(base, random_line(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZ!#%&"));
    std::string mixed = base;
    std::shuffle(mixed.begin(), mixed.end(), rng);
    shuffled.emplace_back(base, mixed);
    threshold.emplace_back(base, near_threshold(rng, base, 0.62));
  }
  std::printf("intra-line step, %zu-byte lines\n", kBytes);
  run("lightly edited (8 characters per line)", kPairs, light);
  run("unrelated (no shared characters)", kPairs, unrelated);
  run("same characters, shuffled order", kPairs, shuffled);
  run("edited up to the similarity threshold", kPairs, threshold);
  return 0;
}
