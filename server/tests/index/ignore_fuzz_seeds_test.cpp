// Runs the ignore-rule fuzz target over its seed corpus and a bounded,
// repeatable set of mutations of it, so every build exercises the harness that
// clang builds run under libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/ignore_rules_target.h"
#include "support/temp_dir.h"

namespace qm::index {
namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  const std::filesystem::path dir =
      std::filesystem::path(QM_SOURCE_DIR) / "server/tests/fuzz/corpus/ignore_rules";
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out.push_back(qm::testing::read_file(entry.path()));
  std::sort(out.begin(), out.end());
  return out;
}

int run(const std::string& input) {
  return fuzz::run_ignore_rules_target(reinterpret_cast<const std::uint8_t*>(input.data()),
                                       input.size());
}

TEST(IgnoreRulesFuzzSeeds, SeedsAndTheirMutationsKeepEveryInvariant) {
  const std::vector<std::string> corpus = seeds();
  ASSERT_GE(corpus.size(), 5u);
  for (const std::string& seed : corpus) EXPECT_EQ(run(seed), 0);

  const std::vector<std::string> tokens = {"\n",
                                           "\r\n",
                                           std::string(1, '\0'),
                                           "/",
                                           "*",
                                           "**",
                                           "**/",
                                           "/**",
                                           "?",
                                           "[",
                                           "]",
                                           "[!",
                                           "[^",
                                           "-",
                                           "[:alpha:]",
                                           "[:nope:]",
                                           "\\",
                                           "!",
                                           "#",
                                           " ",
                                           "\\ ",
                                           "\xEF\xBB\xBF",
                                           "\xFF",
                                           std::string(40, '*') + "x",
                                           "a/b/c/d/e/f/g/h/i/j/k"};
  std::mt19937 rng(20261216);
  const auto below = [&](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string input = corpus[below(corpus.size())];
    const int edits = 1 + static_cast<int>(below(6));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = below(input.size() + 1);
      switch (below(4)) {
        case 0:
          if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          input.insert(at, tokens[below(tokens.size())]);
          break;
        case 2:
          input.erase(at, below(16));
          break;
        default:
          input.insert(at, input.substr(below(input.size() + 1), below(32)));
      }
    }
    ASSERT_EQ(run(input), 0) << round;
  }
}

}  // namespace
}  // namespace qm::index
