#pragma once
// Binding the listening socket, the last start-up step that can fail with a
// status of its own: 3 when the address is taken, so the app looks for a port
// conflict instead of restarting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.h"

namespace qm::main {

// Opens, binds (address reuse on) and listens with a backlog of 128. An address
// in use writes the ERROR line and ends the process with status 3; any other
// failure is thrown.
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const BindAddress& bind);

}  // namespace qm::main
