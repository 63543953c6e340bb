// libFuzzer harness for the JSON body reader (built with clang when QM_FUZZ is
// on). Seeds: tests/fuzz/corpus/json_body.
#include "json_body_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::http::fuzz::run_json_body_target(data, size);
}
