// Runs the ignore-rule fuzz target over its seed corpus and a bounded,
// repeatable set of mutations of it, so every build exercises the harness that
// clang builds run under libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/ignore_rules_target.h"
#include "support/build_paths.h"
#include "support/seed_mutations.h"

namespace qm::index {
namespace {

// Passes the length along with the pointer, so inputs with NUL bytes inside reach the target
// whole.
int run(const std::string& input) {
  return fuzz::run_ignore_rules_target(reinterpret_cast<const std::uint8_t*>(input.data()),
                                       input.size());
}

TEST(IgnoreRulesFuzzSeeds, SeedsAndTheirMutationsKeepEveryInvariant) {
  const std::vector<std::string> corpus = testing::read_corpus(
      std::filesystem::path(qm::testing::source_dir()) / "server/tests/fuzz/corpus/ignore_rules");
  // Without this floor an empty corpus would let the seed loop below pass without running
  // anything.
  ASSERT_GE(corpus.size(), 5u);
  // The unmodified seeds go first, so a failure here points at a seed itself and not at a mutation
  // of it.
  for (const std::string& seed : corpus) EXPECT_EQ(run(seed), 0);

  // Pieces of rule syntax for the mutations to work with: separators, wildcards, open and closed
  // sets, a known and an unknown character class, escapes, a UTF-8 byte order mark and a byte that
  // is never valid UTF-8. The NUL is built with a count because the plain literal would convert to
  // an empty string. The forty stars before an x give a matcher a long run of wildcards to get
  // through.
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
  testing::for_each_mutation(corpus, tokens,
                             testing::Mutations{20261216, 4000, 16, 32, false, false},
                             [&](const std::string& input, int round) {
                               // The status is both checked and returned, so the mutation loop
                               // learns whether this input passed, and the round number in the
                               // message identifies the failing one.
                               const int status = run(input);
                               EXPECT_EQ(status, 0) << "mutation " << round;
                               return status == 0;
                             });
}

}  // namespace
}  // namespace qm::index
