// libFuzzer harness for the ignore-rule reader and the wildcard matcher (built
// with clang when QM_FUZZ is on). Seeds: tests/fuzz/corpus/ignore_rules.
#include "ignore_rules_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::index::fuzz::run_ignore_rules_target(data, size);
}
