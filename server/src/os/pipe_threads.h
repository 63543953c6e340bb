#pragma once
// Bodies of the two small side threads that runners start next to a child.
#include <string>

#include "os/unique_fd.h"

namespace qm::os {

// Feeds `bytes` to a child's standard input, then closes the pipe so the child
// sees the end of its input. Stops silently at the first write error (a child
// that stopped reading is not this thread's business). An empty `pipe` only
// releases the bytes.
void stdin_writer_thread(UniqueFd pipe, std::string bytes);

// Reads `pipe` to its end, closes it and gives the bytes. A read error ends the
// reading and keeps what was read before it.
std::string drain_thread(UniqueFd pipe);

}  // namespace qm::os
