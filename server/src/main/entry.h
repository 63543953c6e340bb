#pragma once
// The outermost layer of the server: the runtime and the life of the process.
#include <string>
#include <vector>

namespace qm::main {

// Builds the runtime, runs async_main to completion on it and returns the
// process exit status (0, or 1 after writing "Error: ..." to standard error).
int main(const std::vector<std::string>& args);

}  // namespace qm::main
