/*
 * Tells a cancelled wait from other failures by rethrowing the exception to inspect its type and
 * code; null gives false.
 */
#include "runtime/aborted.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qm::runtime {

bool is_operation_aborted(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace qm::runtime
