// libFuzzer harness for the request-target readers (built with clang when
// QM_FUZZ is on). Seeds: tests/fuzz/corpus/request_target.
#include "request_target_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::http::fuzz::run_request_target_target(data, size);
}
