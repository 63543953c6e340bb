#pragma once
// Prober: the supervisor's one way of asking the server something, a GET of a
// path on 127.0.0.1. The port exists so the supervisor can be driven by a fake
// on a virtual clock; the real one is BeastProber.
//
// The outcome sorts what happened into what the supervisor needs to tell apart:
// a reply (any status), a port where nothing holds the connection (refused,
// reset, or closed before a whole status line: the port is as good as free),
// and everything else (a time-out of the whole request, a reply that is not
// HTTP, a body over the limit).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::desktop {

struct HttpOutcome {
  enum class Kind { reply, closed, failed };
  Kind kind = Kind::failed;
  int status = 0;     // reply only
  std::string body;   // reply only
  std::string error;  // what went wrong, for logs and tests

  static HttpOutcome reply(int status, std::string body) {
    return {Kind::reply, status, std::move(body), {}};
  }
  static HttpOutcome closed(std::string why) { return {Kind::closed, 0, {}, std::move(why)}; }
  static HttpOutcome failed(std::string why) { return {Kind::failed, 0, {}, std::move(why)}; }
};

class Prober {
 public:
  static constexpr std::size_t kHealthBodyLimit = 1048576;

  virtual ~Prober() = default;
  // Starts one GET of `target` on 127.0.0.1:`port` with no proxy and no cache;
  // `done` is called exactly once, from any thread (callers hand it on to their
  // executor). `timeout` bounds the whole request. A port outside 1 to 65535
  // fails at once.
  virtual void get(std::int64_t port, std::string target, std::chrono::nanoseconds timeout,
                   std::size_t bodyLimit, std::function<void(HttpOutcome)> done) = 0;
};

}  // namespace qm::desktop
