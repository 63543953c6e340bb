// libFuzzer harness for the automation endpoint's request framing (built with
// clang when QM_FUZZ is on). Seeds: tests/fuzz/corpus/automation_framing.
#include "automation_framing_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::desktop::automation::fuzz::run_automation_framing_target(data, size);
}
