#pragma once
// A page on /ws that notes when each "indexed" event arrives, so a benchmark
// learns that a pass ended when the server says so instead of polling the
// index status (each poll is a request the server must answer while it
// indexes, and the poll period rounds every figure up).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::bench {

class IndexedEvents {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    Clock::time_point at;
    std::int64_t files_total = 0;
    std::int64_t files_indexed = 0;
    bool files_changed = false;
  };

  // Connected before it returns: no event sent afterwards is missed.
  IndexedEvents(std::uint16_t port, std::string slug) : slug_(std::move(slug)), ws_(io_) {
    boost::beast::get_lowest_layer(ws_).connect(
        {boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("localhost", "/ws");
    reader_ = std::thread([this] { read_loop(); });
  }
  ~IndexedEvents() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(
        boost::asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  IndexedEvents(const IndexedEvents&) = delete;
  IndexedEvents& operator=(const IndexedEvents&) = delete;

  // Waits for the event of a pass after which every listed file is indexed;
  // nothing when the socket closed, a "resync" said events were lost, or
  // `limit` passed (the caller then asks /index).
  std::optional<Event> wait_all_indexed(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, limit, [&] {
      for (const Event& e : events_) {
        if (e.files_total > 0 && e.files_indexed == e.files_total) found = e;
      }
      return found.has_value() || closed_ || lost_;
    });
    return found;
  }

  // Every "indexed" event of the slug so far, in arrival order.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void read_loop() {
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      const auto frame =
          nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
      if (!frame.is_object()) continue;
      const std::string type = frame.value("type", "");
      if (type == "resync") lost_ = true;
      if (type == "indexed" && frame.value("slug", "") == slug_) {
        events_.push_back({now, frame.value("files_total", std::int64_t{0}),
                           frame.value("files_indexed", std::int64_t{0}),
                           frame.value("files_changed", false)});
      }
      cv_.notify_all();
    }
  }

  const std::string slug_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool closed_ = false;
  bool lost_ = false;
};

}  // namespace qm::bench
