#include "main/async_main.h"

#include <cstdio>

#include "config.h"
#include "util/log.h"

namespace qm::main {

boost::asio::awaitable<void> async_main(std::vector<std::string> args) {
  for (const auto& a : args) {
    if (a == "-V" || a == "--version") {
      std::fputs("Quillmere 2.0.0\n", stdout);
      co_return;
    }
  }
  co_return;
}

}  // namespace qm::main
