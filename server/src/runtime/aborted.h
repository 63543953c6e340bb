#pragma once
// How a wait that was cancelled ends: an exception carrying operation_aborted.
#include <exception>

namespace qm::runtime {

// True when `error` is a boost::system::system_error with operation_aborted.
bool is_operation_aborted(const std::exception_ptr& error);

}  // namespace qm::runtime
