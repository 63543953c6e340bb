// Runs the automation endpoint's framing fuzz target over its seed corpus and a
// bounded, repeatable set of mutations of it, so every build exercises the
// harness that clang builds run under libFuzzer. A broken invariant aborts the
// test executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/seed_mutations.h"
#include "tests/fuzz/automation_framing_target.h"

namespace qm::desktop::automation {
namespace {

int run(const std::string& input) {
  return fuzz::run_automation_framing_target(reinterpret_cast<const std::uint8_t*>(input.data()),
                                             input.size());
}

TEST(AutomationFramingFuzzSeeds, SeedsAndTheirMutationsKeepEveryInvariant) {
  const std::vector<std::string> corpus = qm::testing::read_corpus(
      std::filesystem::path(qm::testing::source_dir()) /
      "app/tests/fuzz/corpus/automation_framing");
  ASSERT_GE(corpus.size(), 5u);
  for (const std::string& seed : corpus) EXPECT_EQ(run(seed), 0);

  const std::vector<std::string> tokens = {
      "\r\n", "\r\n\r\n", "\r", "\n", ":", " ", "\t", "+", "-", "0", "9",
      "Content-Length: ", "content-length:", "Host: ", "Host: 127.0.0.1:48213",
      "Origin: ", "Authorization: Bearer ", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
      "18446744073709551616", "9223372036854775807", "\xFF"};
  qm::testing::for_each_mutation(
      corpus, tokens, qm::testing::Mutations{20261217, 3000, 16, 48, true, true},
      [&](const std::string& input, int round) {
        const int status = run(input);
        EXPECT_EQ(status, 0) << "mutation " << round;
        return status == 0;
      });
}

}  // namespace
}  // namespace qm::desktop::automation
