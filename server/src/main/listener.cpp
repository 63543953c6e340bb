#include "main/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/exit.h"

namespace qm::main {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  constexpr rlim_t kWanted = 65536;
  const rlim_t target =
      limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return;
  // Some systems refuse more than their per-process maximum even below an
  // unlimited hard limit; the smaller steps still help there.
  for (rlim_t wanted : {target, rlim_t{10240}, rlim_t{4096}}) {
    if (wanted > target || (limit.rlim_cur != RLIM_INFINITY && wanted <= limit.rlim_cur)) continue;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
}

boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const BindAddress& bind) {
  raise_descriptor_limit();
  namespace ip = boost::asio::ip;
  ip::tcp::endpoint endpoint(ip::make_address(bind.ip), bind.port);
  ip::tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  acceptor.bind(endpoint, ec);
  if (ec == boost::asio::error::address_in_use) {
    runtime::exit_with_log(3, logging::Level::Error,
                           bind.to_string() + " is already in use — is another Quillmere running?");
  }
  if (ec) throw boost::system::system_error(ec, "could not bind " + bind.to_string());
  // The system's largest backlog: past it the kernel drops handshakes, and a
  // client dropped so (a health probe behind a burst of idle sockets at the
  // connection cap) waits a second for its retransmission.
  acceptor.listen(boost::asio::socket_base::max_listen_connections);
  return acceptor;
}

}  // namespace qm::main
