// libFuzzer harness for the filter of the SSH tar stream (built with clang
// when QM_FUZZ is on). Seeds: tests/fuzz/corpus/archive_filter.
#include "archive_filter_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::remote::fuzz::run_archive_filter_target(data, size);
}
