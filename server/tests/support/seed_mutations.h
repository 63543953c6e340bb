#pragma once
// A fuzz target's seed corpus, read in a stable order, and a repeatable stream
// of mutations of it, so that the plain test build runs each target's harness.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::testing {

inline std::vector<std::string> read_corpus(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(read_file(entry.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Mutations {
  unsigned seed = 1;
  int rounds = 4000;
  std::size_t max_erase = 16;  // bytes one erase removes at most
  std::size_t max_copy = 32;   // bytes one self-copy inserts at most
  bool splice = false;         // also join a seed's head to another's tail
  bool random_first_byte = false;
};

// Calls `check(input, round)` for each of `m.rounds` inputs made from a random
// seed by one to six edits: a flipped bit, an inserted token, an erased run, a
// copied run of the input itself (and, with `splice`, a join of two seeds).
// Stops at the first input for which `check` gives false.
template <class Check>
void for_each_mutation(const std::vector<std::string>& corpus,
                       const std::vector<std::string>& tokens, const Mutations& m, Check check) {
  std::mt19937 rng(m.seed);
  const auto below = [&](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < m.rounds; ++round) {
    std::string input = corpus[below(corpus.size())];
    const int edits = 1 + static_cast<int>(below(6));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = below(input.size() + 1);
      switch (below(m.splice ? 5 : 4)) {
        case 0:
          if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          input.insert(at, tokens[below(tokens.size())]);
          break;
        case 2:
          input.erase(at, below(m.max_erase));
          break;
        case 3:
          input.insert(at, input.substr(below(input.size() + 1), below(m.max_copy)));
          break;
        default: {
          const std::string& other = corpus[below(corpus.size())];
          input = input.substr(0, at) + other.substr(std::min(other.size(), at));
        }
      }
    }
    if (m.random_first_byte && !input.empty()) input[0] = static_cast<char>(below(256));
    if (!check(input, round)) return;
  }
}

}  // namespace qm::testing
