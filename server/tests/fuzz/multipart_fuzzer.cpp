// libFuzzer harness for the multipart reader (built with clang when QM_FUZZ is
// on). Seeds: tests/fuzz/corpus/multipart.
#include "multipart_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::http::fuzz::run_multipart_target(data, size);
}
