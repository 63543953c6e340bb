#pragma once
// The quoting of every word that goes into a remote shell command.
#include <string>
#include <string_view>

namespace qm::remote {

// `text` between single quotes, each "'" inside written as '"'"', so the remote
// POSIX shell reads it back as exactly one word, whatever it holds.
std::string shell_quote(std::string_view text);

}  // namespace qm::remote
