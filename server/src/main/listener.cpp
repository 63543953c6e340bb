#include "main/listener.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/exit.h"

namespace qm::main {

boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const BindAddress& bind) {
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
  acceptor.listen(128);
  return acceptor;
}

}  // namespace qm::main
