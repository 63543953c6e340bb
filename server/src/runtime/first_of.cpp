/*
 * Holds the non-template helpers behind FirstOf's tie-break and never().
 */
#include "runtime/first_of.h"

#include <boost/asio/steady_timer.hpp>
#include <random>

namespace qm::runtime::detail {

std::size_t pick_at_random(std::size_t n) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  // Both bounds are inclusive: n = 3 gives 0, 1 or 2, while n = 0 would wrap around.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

boost::asio::awaitable<void> wait_until_cancelled() {
  // This expiry is never reached, so only cancellation ends the wait, by throwing
  // operation_aborted.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

}  // namespace qm::runtime::detail
