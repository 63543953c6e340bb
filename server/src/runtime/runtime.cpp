#include "runtime/runtime.h"

#include <atomic>
#include <exception>

#include "base/error_chain.h"
#include "runtime/log.h"

namespace qm::runtime {
namespace {
std::atomic<Runtime*> g_current{nullptr};
// Long enough to span the hand-over of the next queued job through an event
// loop thread, short enough that an idle lane costs nothing that matters.
constexpr std::chrono::microseconds kDatabaseJobSpin{100};
}  // namespace

Runtime::Runtime(unsigned worker_threads)
    : io_(static_cast<int>(worker_threads ? worker_threads
                                          : std::max(1u, std::thread::hardware_concurrency()))),
      worker_count_(worker_threads ? worker_threads
                                   : std::max(1u, std::thread::hardware_concurrency())),
      // An idle thread is kept longer than the 30 s between a repository's
      // probes, so a server at rest reuses the threads its probes run on
      // instead of making and unmaking them every round.
      pool_(512, std::chrono::seconds(35)),
      database_pool_(512, std::chrono::seconds(10), return_free_memory, kDatabaseJobSpin) {
  Runtime* expected = nullptr;
  g_current.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  stop();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::start() {
  if (!workers_.empty()) return;
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws leaves run(); the worker logs it and carries on,
      // so one faulty task cannot take a worker (or the process) down.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          log_task_failure("handler", std::current_exception());
        }
      }
    });
  }
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

Runtime* Runtime::current() { return g_current.load(); }

void log_task_failure(const std::string& name, std::exception_ptr failure) {
  logging::error("veld_mark", "task " + name + " failed: " + base::describe_failure(failure));
}

}  // namespace qm::runtime
