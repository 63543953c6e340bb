// libFuzzer harness for the unified diff parser (built with clang when QM_FUZZ
// is on). Seeds: tests/fuzz/corpus/diff_parser.
#include "diff_parser_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::diff::fuzz::run_diff_parser_target(data, size);
}
