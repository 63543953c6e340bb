#pragma once
// The HTTP server's listener: the loop that accepts connections and starts
// each one's coroutine on a strand of its own. At the connection cap it makes
// room for a connection that waits to be accepted by closing one that may be
// shed (ServerCore::next_to_shed); when none can be, it stops accepting
// (logged) until one closes, goes idle or passes its grace. Runs on the core's
// accept strand until the stop or a closed acceptor ends it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace qm::http::detail {

class ServerCore;

boost::asio::awaitable<void> accept_connections(std::shared_ptr<ServerCore> core,
                                                boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace qm::http::detail
