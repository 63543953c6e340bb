#pragma once
// Binding the listening socket, the last start-up step that can fail with a
// status of its own: 3 when the address is taken, so the app looks for a port
// conflict instead of restarting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.h"

namespace qm::main {

// Raises the soft limit on open descriptors towards the hard one (at most
// 65,536): every connection holds one, and the HTTP server's connection cap is
// derived from it. Systems whose default is a few hundred would otherwise make
// a few hundred quiet sockets enough to stop the server answering. Failing to
// raise it changes nothing.
void raise_descriptor_limit();

// Raises the descriptor limit (above), then opens, binds (address reuse on)
// and listens with the system's largest backlog (SOMAXCONN, which the kernel
// bounds by its own setting). An address in use writes the ERROR line and
// ends the process with status 3; any other failure is thrown.
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const BindAddress& bind);

}  // namespace qm::main
