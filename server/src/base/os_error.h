#pragma once
// How a system error reads inside a message, everywhere in the server: the
// system's description, a space, and "(os error N)", e.g.
// "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace qm::base {

std::string os_error_text(int errnum);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace qm::base
