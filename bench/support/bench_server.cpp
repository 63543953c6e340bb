/*
 * Builds a throwaway application state on disk and serves it from a real listening socket inside
 * the benchmark's own process. BenchState makes the folder, the configuration and both databases,
 * then joins them into one shared state; BenchServer takes a reference to that state and runs the
 * router over it on its own runtime. The port is known before the runtime starts, and a one-slot
 * channel carries the stop request into the serving coroutine. Shutdown goes in order: serving
 * ends, watcher tasks end, then the runtime stops.
 */
#include "support/bench_server.h"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "http/service.h"
#include "store/index_db.h"
#include "store/main_db.h"

namespace qm::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

BenchState::BenchState(const char* name) {
  // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string,
  // and afterwards it holds the real folder name.
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  dir_ = tmpl;
  Config c;
  c.native = true;
  c.code_root = dir_ / "code";
  c.db_path = dir_ / "data/veld-mark.db";
  c.index_db_path = dir_ / "data/index.db";
  c.remote_cache_root = dir_ / "data/remotes";
  c.artifacts_dir = dir_ / "data/artifacts";
  fs::create_directories(c.code_root);
  config_ = std::make_shared<const Config>(c);
  auto main_db = store::open_main_db(config_->main_db_settings());
  store::IndexDb index_db(config_->index_db_path,
                       store::open_index_db(config_->index_db_path, config_->word_tokenizer),
                       config_->word_tokenizer);
  auto [sender, first] = events::channel();
  state_ = state::AppState::create(std::move(main_db), std::move(index_db), "2026-01-01T00:00:00Z",
                                 config_, std::move(sender));
}

BenchState::~BenchState() {
  // This reference to the state goes before its folder does. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  state_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

struct BenchServer::Serving {
  std::shared_ptr<http::HttpServer> server;
  tcp::acceptor acceptor;
  std::shared_ptr<Trigger> trigger;
};

BenchServer::BenchServer(const std::shared_ptr<state::AppState>& state, unsigned threads,
                         int backlog)
    : state_(state), runtime_(std::make_unique<runtime::Runtime>(threads)) {
  auto service = std::make_shared<http::Service>(api::router(state), std::vector<std::string>{});
  // The channel buffers one message, so a stop sent before the coroutine waits on it is kept
  // rather than lost.
  serving_ = std::make_shared<Serving>(Serving{std::make_shared<http::HttpServer>(service),
                                               tcp::acceptor(runtime_->io()),
                                               std::make_shared<Trigger>(runtime_->io(), 1)});
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  serving_->acceptor.open(ep.protocol());
  serving_->acceptor.bind(ep);
  serving_->acceptor.listen(backlog);
  port_ = serving_->acceptor.local_endpoint().port();
  asio::co_spawn(
      runtime_->io(),
      [serving = serving_]() -> asio::awaitable<void> {
        // The trigger is passed by value so that the coroutine frame owns a reference to it. With
        // as_tuple an error arrives as a result instead of an exception, so a closed channel also
        // ends the wait.
        auto wait = [](std::shared_ptr<Trigger> t) -> asio::awaitable<void> {
          co_await t->async_receive(asio::as_tuple(asio::use_awaitable));
        };
        auto shutdown = wait(serving->trigger);
        co_await serving->server->serve(serving->acceptor, std::move(shutdown));
      },
      [this](std::exception_ptr) { served_.set_value(); });
  runtime_->start();
}

void BenchServer::stop() {
  // The destructor calls stop() again after an explicit call, and a second get_future() on the
  // same promise would throw.
  if (stopped_) return;
  stopped_ = true;
  serving_->trigger->try_send(boost::system::error_code{});
  served_.get_future().wait_for(std::chrono::seconds(10));
  // A task frame left behind would be destroyed after its event loop.
  state_->abort_watchers();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_ended = [this] {
    bool ended = true;
    state_->watchers.for_each([&](const std::string&, const state::RepoWatch& w) {
      for (const auto& t : w.tasks) ended = ended && t.finished();
    });
    return ended;
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runtime_->stop();
}

BenchServer::~BenchServer() { stop(); }

}  // namespace qm::bench
