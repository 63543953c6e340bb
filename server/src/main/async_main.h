#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace qm::main {

// The whole life of the server after the runtime exists: command line, logging,
// configuration, databases, state, bind, serving, shutdown. Throws on a failure
// that ends with status 1; the special statuses end the process from inside.
boost::asio::awaitable<void> async_main(std::vector<std::string> args);

}  // namespace qm::main
