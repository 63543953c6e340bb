#include "main/entry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <future>

#include "main/async_main.h"
#include "util/error_chain.h"
#include "util/runtime.h"

namespace qm::main {

int main(const std::vector<std::string>& args) {
  std::exception_ptr failure;
  {
    util::Runtime runtime;
    runtime.start();
    std::promise<void> done;
    boost::asio::co_spawn(runtime.io(), async_main(args),
                          [&](std::exception_ptr e) {
                            failure = e;
                            done.set_value();
                          });
    done.get_future().wait();
  }
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", util::render_error_report(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "Error: unknown failure\n");
  }
  return 1;
}

}  // namespace qm::main
