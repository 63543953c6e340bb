// Runs the tar stream filter's fuzz target over its seed corpus and a bounded,
// repeatable set of mutations of it, so every build exercises the harness that
// clang builds run under libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/archive_filter_target.h"
#include "support/build_paths.h"
#include "support/seed_mutations.h"

namespace qm::remote {
namespace {

int run(const std::string& input) {
  return fuzz::run_archive_filter_target(reinterpret_cast<const std::uint8_t*>(input.data()),
                                         input.size());
}

TEST(ArchiveFilterFuzzSeeds, SeedsAndTheirMutationsKeepEveryInvariant) {
  const std::vector<std::string> corpus =
      testing::read_corpus(std::filesystem::path(qm::testing::source_dir()) /
                           "server/tests/fuzz/corpus/archive_filter");
  ASSERT_GE(corpus.size(), 4u);
  for (const std::string& seed : corpus) EXPECT_EQ(run(seed), 0);

  // Most edits break a header's checksum and are refused at once; the tokens
  // are whole blocks, which keep the stream's framing.
  const std::vector<std::string> tokens = {std::string(512, '\0'), std::string(1024, '\0'),
                                           std::string(512, 'a'), std::string(1, '\0'), "0",
                                           "7", "\n"};
  testing::for_each_mutation(corpus, tokens,
                             testing::Mutations{20261218, 2000, 600, 1024, true, false},
                             [&](const std::string& input, int round) {
                               const int status = run(input);
                               EXPECT_EQ(status, 0) << "mutation " << round;
                               return status == 0;
                             });
}

}  // namespace
}  // namespace qm::remote
