// The process entry: record the arguments, ignore SIGPIPE, run main::main and
// turn its result into the exit status. No other signal handler is
// installed here: until serving begins, SIGINT and SIGTERM keep their default
// action and end the process at once.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "main/allocator.h"
#include "main/entry.h"

int main(int argc, char** argv) {
  qm::main::bound_allocator_memory();
  std::vector<std::string> args(argv, argv + argc);
  // A write to a closed socket or pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return qm::main::main(args);
  } catch (const std::exception& e) {
    // An exception escaping on the entry thread is its panic: status 101.
    std::fprintf(stderr, "fatal error on the main thread: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal error on the main thread\n");
  }
  return 101;
}
