#include "runtime/async_wait.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
  // The job needs no strand. Deferred to the loop underneath it, it costs a
  // sender on one of that loop's threads (a handler, a task) a push onto its
  // own thread's queue, run once the sender's step is done, with no lock and
  // no wake-up; from any other thread it is one ordinary post.
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* strand = ex.target<IoStrand>()) {
    boost::asio::defer(strand->get_inner_executor(), std::move(job));
  } else {
    boost::asio::post(ex, std::move(job));
  }
}

}  // namespace qm::runtime
