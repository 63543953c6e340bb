#pragma once
// The one way to end the process with a chosen status from anywhere: flush the
// log, then _exit. exit() would run static destructors while runtime threads are
// still working, and a crash there would turn a status the app acts on into a signal.
#include <string_view>

#include "runtime/log.h"

namespace qm::runtime {

[[noreturn]] void exit_process(int status);
// Writes one log line (target "veld_mark"), flushes it, then ends the process.
[[noreturn]] void exit_with_log(int status, logging::Level level, std::string_view message);

}  // namespace qm::runtime
