// Runs the diff parser's fuzz target over its seed corpus and a bounded,
// repeatable set of mutations of it, so every build exercises the harness that
// clang builds run under libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/diff_parser_target.h"
#include "support/temp_dir.h"

namespace qm::diff {
namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  const std::filesystem::path dir =
      std::filesystem::path(QM_SOURCE_DIR) / "server/tests/fuzz/corpus/diff_parser";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(qm::testing::read_file(entry.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

int run(const std::string& input) {
  return fuzz::run_diff_parser_target(reinterpret_cast<const std::uint8_t*>(input.data()),
                                      input.size());
}

TEST(DiffParserFuzzSeeds, SeedsAndTheirMutationsKeepEveryInvariant) {
  const std::vector<std::string> corpus = seeds();
  ASSERT_GE(corpus.size(), 5u);
  for (const std::string& seed : corpus) EXPECT_EQ(run(seed), 0);

  const std::vector<std::string> tokens = {
      "\n",
      "\r",
      "\n+++ ",
      "\n--- ",
      "\n+",
      "\n-",
      "\n ",
      "\n\\ No newline at end of file\n",
      "\n@@ -1,2 +3 @@\n",
      "\n@@ -0,0 +1 @@\n",
      "\n@@ -x @@\n",
      "\ndiff --git a/f b/f\n",
      "\nrename from \"q\\303\\n\\\"\"\n",
      "\nnew file mode 100644\n",
      "\ndeleted file mode\n",
      "\nBinary files a b differ\n",
      "\"",
      "\\",
      "\\7",
      "\xC3",
      "\xE2\x82",
      "\xFF",
      "\t",
      "@@",
      "\n-" + std::string(1990, 'a') + "\n+" + std::string(1990, 'a') + "b\n"};
  std::mt19937 rng(20240101);
  const auto below = [&](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string input = corpus[below(corpus.size())];
    const int edits = 1 + static_cast<int>(below(6));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = below(input.size() + 1);
      switch (below(5)) {
        case 0:
          if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          input.insert(at, tokens[below(tokens.size())]);
          break;
        case 2:
          input.erase(at, below(32));
          break;
        case 3:
          input.insert(at, input.substr(below(input.size() + 1), below(64)));
          break;
        default: {
          const std::string& other = corpus[below(corpus.size())];
          input = input.substr(0, at) + other.substr(std::min(other.size(), at));
        }
      }
    }
    if (!input.empty()) input[0] = static_cast<char>(below(256));
    ASSERT_EQ(run(input), 0);
  }
}

}  // namespace
}  // namespace qm::diff
