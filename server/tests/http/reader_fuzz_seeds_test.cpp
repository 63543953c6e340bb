// Runs the request readers' fuzz targets (request target and query, JSON
// body, multipart) over their seed corpora and a bounded, repeatable set of
// mutations of them, so every build exercises the harnesses that clang builds
// run under libFuzzer. A broken invariant aborts the test executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/json_body_target.h"
#include "fuzz/multipart_target.h"
#include "fuzz/request_target_target.h"
#include "support/build_paths.h"
#include "support/seed_mutations.h"

namespace qm::http {
namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

// One harness and its inputs. The name in corpus serves twice: as the directory under
// server/tests/fuzz/corpus and as the trace label on failures. The run pointer follows libFuzzer's
// convention of data, size and an int status.
struct ReaderTarget {
  const char* corpus;
  Target run;
  // Fragments of the target's own syntax, handed to the mutator along with the seeds.
  std::vector<std::string> tokens;
  bool random_first_byte;
};

// The tokens are built from C strings, so a raw NUL would cut one short. The doubled backslash in
// the JSON row yields the six-character escape for NUL, not the byte itself.
std::vector<ReaderTarget> reader_targets() {
  return {
      {"request_target", fuzz::run_request_target_target,
       {"%", "%2", "%41", "%zz", "%00", "%C3%A9", "%FF", "+", "&", "=", "?", "#", "/",
        "http://", "https://h:1", "*", "n=", "b=", "s=", "m=", "path=", "ref=", "+0",
        "99999999999999999999", "\xC3", "\xE2\x82"},
       false},
      {"json_body", fuzz::run_json_body_target,
       {"{", "}", "[", "]", ",", ":", "\"", "\\u0000", "\\ud800", "\\n", "null", "true",
        "1e999", "-0", "18446744073709551616", "\"body\":", "\"items\":[{\"id\":\"x\"}]",
        "\"file\":", "\"tags\":", "\xFF", std::string(200, '[')},
       false},
      {"multipart", fuzz::run_multipart_target,
       {"\r\n", "--", "\r\n--b", "\r\n--b--", "\r\n\r\n", "Content-Disposition: form-data",
        "; name=\"n\"", "; filename*=UTF-8''%41", "Content-Type: a/b", ":", " ", "\"", "\\",
        "\r\n------form7MA4YWxkTrZu0gW", std::string(16 * 1024, 'h')},
       true},
  };
}

TEST(RequestReaderFuzzSeeds, SeedsAndTheirMutationsKeepEveryInvariant) {
  for (const ReaderTarget& target : reader_targets()) {
    SCOPED_TRACE(target.corpus);
    const std::vector<std::string> corpus = testing::read_corpus(
        std::filesystem::path(qm::testing::source_dir()) / "server/tests/fuzz/corpus" /
        target.corpus);
    // Without this floor, a wrong path or an emptied directory would let both passes below succeed
    // without running anything.
    ASSERT_GE(corpus.size(), 5u);
    // Passing data and size keeps NUL bytes inside an input, which a C string would end at.
    const auto run = [&](const std::string& input) {
      return target.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    };
    for (const std::string& seed : corpus) EXPECT_EQ(run(seed), 0);
    testing::for_each_mutation(
        corpus, target.tokens,
        testing::Mutations{20261217, 3000, 16, 48, true, target.random_first_byte},
        [&](const std::string& input, int round) {
          // EXPECT is needed here because ASSERT expands to a bare return, which does not compile
          // in a lambda returning bool.
          const int status = run(input);
          EXPECT_EQ(status, 0) << "mutation " << round;
          return status == 0;
        });
  }
}

}  // namespace
}  // namespace qm::http
