#pragma once
// The test process's standard output and error, and so those of every child
// it starts afterwards (WebKit's web processes among them), passed through
// pipes: each byte still reaches the original stream, and a copy is kept for
// the test to search. Started by the first call, before any child should
// inherit them.
#include <string>

namespace qm::desktop::testing {

void start_stdout_tee();
// Everything written to standard output and error since the tee started
// (each stream's bytes in order, the two streams one after the other).
std::string tee_output();

}  // namespace qm::desktop::testing
