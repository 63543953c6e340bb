// Change events through GET /ws to 100 WebSocket clients on 127.0.0.1, through
// the real router and HTTP frame on a real AppState:
//
//   1. send(): the time one `events.send()` takes with all clients subscribed
//      (target p99 under 50 us): from a task on the server's runtime, as
//      handlers and background tasks send, at 1,000 events/s so that every
//      client waits for each event; and from a thread, in the runs below.
//   2. delivery at 10,000 events/s, sent from a thread of the benchmark's own
//      at exactly that pace: from send() to the client's read of the frame
//      (p50, p99, max over every client and event), with the rate achieved
//      and, when clients fell behind, how many resyncs they got.
//   3. the same with one client stalled (it stops reading; large events
//      first fill what the system buffers towards it, so the server's write to
//      it is blocked): the other clients' p99 against run 2 (target: within
//      1.2x), and what the stalled client gets once it reads again (target:
//      exactly one resync, then the newest 256 events).
//   Runs 2 and 3 are repeated (--cycles) and the ratio's median reported: a
//   p99 moves from run to run with whatever else the machine does.
//
//   ws_bench [--clients N] [--rate EVENTS_PER_S] [--seconds S] [--server-threads N]
//            [--client-threads N] [--cycles N]
//
// Each event is an "indexed" event whose generation is its number and whose
// files_total is its send time, so each client computes the delay itself.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "state/app_state.h"
#include "events/events.h"
#include "http/http_server.h"
#include "http/service.h"
#include "runtime/runtime.h"
#include "support/bench_args.h"
#include "support/bench_server.h"

namespace {

using qm::bench::arg_int;
using qm::bench::percentile;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

const Clock::time_point kEpoch = Clock::now();

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - kEpoch).count();
}

// The integer after `"key":` in a compact JSON object; -1 when absent.
std::int64_t field(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return -1;
  std::int64_t v = 0;
  for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// One page: reads frames and notes each event's delay, unless it is told to
// stop reading.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(asio::io_context& io, int receive_buffer) : ws_(asio::make_strand(io)) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(tcp::v4());
    if (receive_buffer > 0) {
      sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
  }

  void connect(unsigned short port) {
    beast::get_lowest_layer(ws_).socket().connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.handshake("localhost", "/ws");
  }

  // Starts (or resumes) reading.
  void read() {
    std::lock_guard lock(mu_);
    paused_ = false;
    if (!reading_) start_read();
  }
  // Stops issuing reads once the pending one completes.
  void pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }

  struct Seen {
    std::vector<double> delays_us;  // only for events sent while recording
    std::int64_t last = 0;          // the highest event number read
    int resyncs = 0;
    int fillers = 0;
    std::int64_t first_after_resync = -1;
    std::int64_t out_of_order = 0;
  };
  Seen take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, Seen{});
  }
  std::int64_t last() {
    std::lock_guard lock(mu_);
    return seen_.last;
  }
  int fillers() {
    std::lock_guard lock(mu_);
    return seen_.fillers;
  }
  void set_recording_from(std::int64_t number) {
    std::lock_guard lock(mu_);
    record_from_ = number;
  }

 private:
  void start_read() {
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(boost::system::error_code ec) {
    const std::int64_t arrived = now_ns();
    std::lock_guard lock(mu_);
    reading_ = false;
    if (ec) return;
    const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (text == R"({"type":"resync"})") {
      ++seen_.resyncs;
    } else if (text.size() > 4096) {
      ++seen_.fillers;  // the large events that fill a stalled page's buffers
    } else {
      const std::int64_t number = field(text, "\"generation\":");
      const std::int64_t sent = field(text, "\"files_total\":");
      if (number <= seen_.last) ++seen_.out_of_order;
      if (seen_.resyncs > 0 && seen_.first_after_resync < 0) seen_.first_after_resync = number;
      seen_.last = number;
      if (number >= record_from_)
        seen_.delays_us.push_back(static_cast<double>(arrived - sent) / 1000.0);
    }
    buffer_.consume(buffer_.size());
    if (!paused_) start_read();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::mutex mu_;
  bool reading_ = false;
  bool paused_ = false;
  std::int64_t record_from_ = 0;
  Seen seen_;
};

struct RunResult {
  double sent_per_second = 0;  // as achieved, against the rate asked for
  std::vector<double> send_us;
  std::vector<double> delivery_us;  // every page except page 0
};

// Sends `count` events at `rate` per second, numbered from `first`, and waits
// until every page that reads has the last one.
// Who sends: a task on the server's runtime, as handlers and background tasks
// do, or a thread of its own, as the two blocking jobs that send do. A task
// keeps its pace only while the runtime has time for it.
struct Sending {
  asio::io_context* runtime_io = nullptr;  // null: from this thread
};

void send_one(const qm::events::Sender& events, std::int64_t number, std::vector<double>& send_us) {
  const std::int64_t t0 = now_ns();
  events.send(qm::events::ChangeEvent::Indexed{"bench", number, t0, 0, false});
  send_us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
}

asio::awaitable<void> send_paced(const qm::events::Sender& events, std::int64_t first,
                                 std::int64_t count, int rate, std::vector<double>& send_us) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
  for (std::int64_t i = 0; i < count; ++i) {
    timer.expires_at(start + period * i);
    co_await timer.async_wait(asio::use_awaitable);
    send_one(events, first + i, send_us);
  }
}

RunResult run(const qm::events::Sender& events, std::vector<std::shared_ptr<Page>>& pages,
              std::int64_t first, std::int64_t count, int rate, bool page0_stalled, Sending from) {
  for (auto& p : pages) p->set_recording_from(first);
  RunResult r;
  r.send_us.reserve(static_cast<std::size_t>(count));
  const auto began = Clock::now();
  if (from.runtime_io) {
    asio::co_spawn(*from.runtime_io, send_paced(events, first, count, rate, r.send_us),
                   asio::use_future)
        .get();
  } else {
    // Each event goes out when it is due, but the thread sleeps at most once
    // a millisecond and then sends every event that has come due: ten
    // thousand sleeps a second would cost a whole processor on their own.
    const auto start = Clock::now();
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    const auto tick = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
    std::int64_t i = 0;
    while (i < count) {
      const auto now = Clock::now();
      while (i < count && start + period * i <= now) send_one(events, first + i++, r.send_us);
      if (i < count) std::this_thread::sleep_until(std::max(start + period * i, now + tick));
    }
  }
  r.sent_per_second =
      static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - began).count();
  const std::int64_t last = first + count - 1;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (std::size_t i = page0_stalled ? 1 : 0; i < pages.size(); ++i) {
    while (pages[i]->last() < last && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int lagging_pages = 0;
  long long resyncs = 0;
  long long incomplete = 0;
  // Page 0 is the stalled one in run 3; it is left out of both runs' figures
  // (and keeps what it has seen), for a like comparison.
  for (std::size_t i = 1; i < pages.size(); ++i) {
    auto seen = pages[i]->take();
    if (seen.resyncs > 0 || seen.out_of_order > 0 || seen.last != last) ++lagging_pages;
    resyncs += seen.resyncs;
    incomplete += seen.last != last;
    r.delivery_us.insert(r.delivery_us.end(), seen.delays_us.begin(), seen.delays_us.end());
  }
  if (!page0_stalled) pages[0]->take();
  if (lagging_pages > 0) {
    std::printf(
        "  !! %d reading client(s) fell behind: %lld resync(s), %lld did not get the last "
        "event; delivered %zu of %lld\n",
        lagging_pages, resyncs, incomplete, r.delivery_us.size(),
        static_cast<long long>(count) * static_cast<long long>(pages.size() - 1));
  }
  return r;
}

void print_line(const char* what, std::vector<double>& v) {
  const double p50 = percentile(v, 0.50);
  const double p99 = percentile(v, 0.99);
  const double max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  std::printf("  %-28s n=%-8zu p50 %8.1f us   p99 %8.1f us   max %9.1f us\n", what, v.size(), p50,
              p99, max);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int clients = arg_int(argc, argv, "--clients", 100);
  const int rate = arg_int(argc, argv, "--rate", 10000);
  const int seconds = arg_int(argc, argv, "--seconds", 3);
  const int server_threads = arg_int(argc, argv, "--server-threads", 4);
  const int client_threads = arg_int(argc, argv, "--client-threads", 2);
  const int cycles = arg_int(argc, argv, "--cycles", 3);

  qm::bench::BenchState bench("qm-ws-bench");
  auto runtime = std::make_unique<qm::runtime::Runtime>(static_cast<unsigned>(server_threads));
  auto state = bench.take_state();
  const qm::events::Sender& events = state->events;

  auto service =
      std::make_shared<qm::http::Service>(qm::api::router(state), std::vector<std::string>{});
  auto server = std::make_shared<qm::http::HttpServer>(service);
  tcp::acceptor acceptor(runtime->io());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen(512);
  const unsigned short port = acceptor.local_endpoint().port();
  auto trigger = std::make_shared<Trigger>(runtime->io(), 1);
  std::promise<void> served;
  asio::co_spawn(
      runtime->io(),
      [&server, &acceptor, trigger]() -> asio::awaitable<void> {
        auto wait = [](std::shared_ptr<Trigger> t) -> asio::awaitable<void> {
          co_await t->async_receive(asio::as_tuple(asio::use_awaitable));
        };
        auto shutdown = wait(trigger);
        co_await server->serve(acceptor, std::move(shutdown));
      },
      [&served](std::exception_ptr) { served.set_value(); });
  runtime->start();

  asio::io_context client_io;
  auto guard = asio::make_work_guard(client_io);
  std::vector<std::thread> client_workers;
  for (int i = 0; i < client_threads; ++i) client_workers.emplace_back([&] { client_io.run(); });

  // Page 0 has a small receive buffer from the start, so that once it stops
  // reading the system buffers little for it; it takes part in no figure.
  std::vector<std::shared_ptr<Page>> pages;
  for (int i = 0; i < clients; ++i) {
    pages.push_back(std::make_shared<Page>(client_io, i == 0 ? 4096 : 0));
    pages.back()->connect(port);
    pages.back()->read();
  }
  while (events.receiver_count() < static_cast<std::size_t>(clients)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::int64_t per_run = static_cast<std::int64_t>(rate) * seconds;
  // The runs send from a thread of their own, so that the rate is the one
  // asked for whatever the server's threads are doing.
  const Sending from{nullptr};
  std::printf(
      "ws_bench: %d clients, %d events/s for %d s per run, %d server threads, %d client "
      "threads\n",
      clients, rate, seconds, server_threads, client_threads);

  // Warm-up: connections, buffers and allocators settle.
  run(events, pages, 1, rate / 2, rate, false, from);

  // send() as handlers and background tasks call it, from a task on the
  // server's runtime, at a pace at which every client waits for each event:
  // each send finds all of them waiting, the most it ever has to wake.
  std::vector<double> task_send_us;
  {
    const int task_rate = 1000;
    RunResult r = run(events, pages, 500'000, static_cast<std::int64_t>(task_rate) * seconds,
                      task_rate, false, Sending{&runtime->io()});
    std::printf("from a runtime task, %d events/s (%.0f sent per second)\n", task_rate,
                r.sent_per_second);
    print_line("send(), all subscribed", r.send_us);
    print_line("delivery", r.delivery_us);
    task_send_us = std::move(r.send_us);
  }

  std::size_t send_buffer_max = 16u << 20;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    unsigned long a = 0, b = 0, c = 0;
    if (std::fscanf(f, "%lu %lu %lu", &a, &b, &c) == 3) send_buffer_max = c;
    std::fclose(f);
  }
  constexpr std::size_t kBig = 256 * 1024;
  const int fill = static_cast<int>(send_buffer_max / kBig) + 8;

  // Each cycle: a run with every client reading, then one with client 0
  // stalled, then client 0 reads again. The machine's own noise moves a p99
  // from run to run; the cycles show how much.
  std::vector<double> all_send_us;
  std::vector<double> ratios;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const std::int64_t base_first = 1'000'000 * (2 * cycle + 1);
    const std::int64_t stall_first = 1'000'000 * (2 * cycle + 2);
    std::printf("cycle %d\n", cycle + 1);
    RunResult base = run(events, pages, base_first, per_run, rate, false, from);
    std::printf("  all reading: %.0f events/s sent\n", base.sent_per_second);
    print_line("send(), all subscribed", base.send_us);
    print_line("delivery, all reading", base.delivery_us);
    all_send_us.insert(all_send_us.end(), base.send_us.begin(), base.send_us.end());

    // Client 0 stops reading. Large events, more than the system can buffer
    // towards it, block the server's write to it before the run starts; the
    // others read them (unmeasured).
    pages[0]->pause();
    for (int i = 0; i < fill; ++i) {
      events.send(qm::events::ChangeEvent::Changed{"bench", {std::string(kBig, 'x')}});
      for (std::size_t p = 1; p < pages.size(); ++p) {
        while (pages[p]->fillers() <= i) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
    for (std::size_t p = 1; p < pages.size(); ++p) pages[p]->take();
    RunResult stalled = run(events, pages, stall_first, per_run, rate, true, from);
    std::printf("  client 0 stalled: %.0f events/s sent\n", stalled.sent_per_second);
    print_line("send(), client 0 stalled", stalled.send_us);
    print_line("delivery to the others", stalled.delivery_us);
    all_send_us.insert(all_send_us.end(), stalled.send_us.begin(), stalled.send_us.end());
    ratios.push_back(percentile(stalled.delivery_us, 0.99) / percentile(base.delivery_us, 0.99));
    std::printf("  others' p99 against all reading: %.2fx\n", ratios.back());

    // Client 0 reads again and catches up with the last event.
    const std::int64_t last = stall_first + per_run - 1;
    pages[0]->read();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (pages[0]->last() < last && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto seen = pages[0]->take();
    std::printf(
        "  client 0, reading again: %d large frame(s) its write had taken, %d resync(s), "
        "then events %lld to %lld of %lld, %lld out of order\n",
        seen.fillers, seen.resyncs,
        static_cast<long long>(seen.first_after_resync - stall_first + 1),
        static_cast<long long>(seen.last - stall_first + 1), static_cast<long long>(per_run),
        static_cast<long long>(seen.out_of_order));
  }
  std::printf("summary\n");
  std::printf(
      "  send() p99 from a runtime task %.1f us, from a thread %.1f us (target under 50 "
      "us)\n",
      percentile(task_send_us, 0.99), percentile(all_send_us, 0.99));
  std::printf(
      "  others' p99 with client 0 stalled, median over %d cycle(s): %.2fx (target within "
      "1.20x)\n",
      cycles, percentile(ratios, 0.5));

  pages.clear();
  trigger->try_send(boost::system::error_code{});
  guard.reset();
  client_io.stop();
  for (auto& t : client_workers) t.join();
  served.get_future().wait_for(std::chrono::seconds(5));
  // The channel closes with the state; its sessions end while their loop runs.
  service.reset();
  server.reset();
  state.reset();
  runtime.reset();
  return 0;
}
