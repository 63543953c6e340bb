#pragma once
// Where a program named without a folder is found on PATH, looked up once and
// kept. Starting it by name would otherwise make the kernel try every folder of
// PATH before its own, one failed execve each, on every start.
//
// The answer is kept per name and PATH value, so a changed PATH is searched
// again; a program installed later in an earlier folder is not seen until the
// kept path stops working and its caller forgets it. Only absolute folders are
// kept: a relative one would be read from the child's own working folder.
// Process-wide and thread-safe.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::os {

// The executable file `name` names on the PATH this process has now, the first
// as execvp would try them; nothing when the search reaches a relative folder
// first, PATH is unset, or no folder holds it.
std::optional<std::filesystem::path> program_on_path(std::string_view name);

// Drops what program_on_path keeps for `name`, so the next call searches again.
void forget_program_path(std::string_view name);

}  // namespace qm::os
