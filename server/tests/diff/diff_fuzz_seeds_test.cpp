// Runs the diff parser's fuzz target over its seed corpus and a bounded,
// repeatable set of mutations of it, so every build exercises the harness that
// clang builds run under libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/diff_parser_target.h"
#include "support/build_paths.h"
#include "support/seed_mutations.h"

namespace qm::diff {
namespace {

// Passing the size keeps NUL bytes inside the input. The callers take 0 as success.
int run(const std::string& input) {
  return fuzz::run_diff_parser_target(reinterpret_cast<const std::uint8_t*>(input.data()),
                                      input.size());
}

TEST(DiffParserFuzzSeeds, SeedsAndTheirMutationsKeepEveryInvariant) {
  const std::vector<std::string> corpus = testing::read_corpus(
      std::filesystem::path(qm::testing::source_dir()) / "server/tests/fuzz/corpus/diff_parser");
  // Without this check, a wrong or empty corpus directory would let the loops below pass without
  // testing anything.
  ASSERT_GE(corpus.size(), 5u);
  for (const std::string& seed : corpus) EXPECT_EQ(run(seed), 0);

  // Most header tokens carry their own leading line feed, so they begin a line even in the middle
  // of a text. \xC3 and \xE2\x82 are cut-off UTF-8 sequences, and \xFF is never valid UTF-8. The
  // last entry pairs lines of 1990 and 1991 bytes, just below the 2000 bytes up to which the
  // intra-line step compares.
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
  testing::for_each_mutation(corpus, tokens, testing::Mutations{20240101, 4000, 32, 64, true, true},
                             [&](const std::string& input, int round) {
                               // The lambda returns a bool, so it has to use EXPECT: the ASSERT
                               // macros compile only in functions returning void.
                               const int status = run(input);
                               EXPECT_EQ(status, 0) << "mutation " << round;
                               return status == 0;
                             });
}

}  // namespace
}  // namespace qm::diff
