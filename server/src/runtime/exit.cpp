/*
 * Ends the process through _exit, which does not flush stdio buffers, so the log and both streams
 * are flushed first.
 */
#include "runtime/exit.h"

#include <unistd.h>

#include <cstdio>

namespace qm::runtime {

void exit_process(int status) {
  logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void exit_with_log(int status, logging::Level level, std::string_view message) {
  logging::write(level, "veld_mark", message);
  exit_process(status);
}

}  // namespace qm::runtime
