#include "runtime/async_wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qm::runtime {

void wake_all_later(std::list<std::shared_ptr<Waiter>> waiters) {
  boost::asio::any_io_executor ex;
  for (const auto& w : waiters) {
    ex = w->executor();
    if (ex) break;
  }
  if (!ex) return;  // every wait has completed already
  auto job = [waiters = std::move(waiters)] {
    for (const auto& w : waiters) w->wake();
  };
  // The job itself needs no strand: posted to the loop underneath it, it
  // costs the sender one queue operation instead of two.
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* strand = ex.target<IoStrand>()) {
    boost::asio::post(strand->get_inner_executor(), std::move(job));
  } else {
    boost::asio::post(ex, std::move(job));
  }
}

}  // namespace qm::runtime
