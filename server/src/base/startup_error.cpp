/*
 * Throws start-up errors in two forms: one wraps the exception in flight, the other spells out a
 * system error code.
 */
#include "base/startup_error.h"

#include <exception>

#include "base/os_error.h"

namespace qm::base {

void rethrow_as_startup_error(const std::string& context) {
  std::throw_with_nested(StartupError(context));
}

void throw_startup_os_error(const std::string& context, const std::error_code& ec) {
  throw StartupError(context + ": " + os_error_text(ec));
}

}  // namespace qm::base
