#include "main/entry.h"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>

#include "base/error_chain.h"
#include "main/async_main.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace qm::main {

int main(const std::vector<std::string>& args) {
  std::exception_ptr failure;
  {
    std::unique_ptr<runtime::Runtime> runtime;
    try {
      runtime = std::make_unique<runtime::Runtime>();
      runtime->start();
    } catch (const std::exception& e) {
      // The entry thread's "panic": nothing else has happened yet.
      std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
      return 101;
    }
    std::promise<void> done;
    boost::asio::co_spawn(runtime->io(), async_main(args), [&](std::exception_ptr e) {
      failure = e;
      done.set_value();
    });
    done.get_future().wait();
    // Dropping the runtime cancels queued tasks and waits for running blocking
    // jobs; the forced exit of the shutdown trigger bounds that wait.
  }
  // The buffered log lines go out before the error report: both streams may be
  // the same file, and the report must come last.
  logging::flush();
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", base::render_error_report(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "Error: unknown failure\n");
  }
  return 1;
}

}  // namespace qm::main
