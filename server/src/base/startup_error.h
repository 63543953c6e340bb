#pragma once
// StartupError: a start-up step failed in a way that has no exit status of its
// own (3, 4, 5 and 6 belong to the failures the app must tell apart).
// It propagates out of async_main and is written once as "Error: " plus its
// message and its causes (std::throw_with_nested), giving exit status 1.
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm::base {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws StartupError(context) with the exception being handled as its cause;
// call it from inside a catch block.
[[noreturn]] void rethrow_as_startup_error(const std::string& context);

// Throws StartupError("<context>: <os error text>").
[[noreturn]] void throw_startup_os_error(const std::string& context, const std::error_code& ec);

}  // namespace qm::base
