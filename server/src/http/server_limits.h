#pragma once
// The limits of the HTTP server (http_server.h): its deadlines, its connection
// caps and the clock they are read by.
#include <chrono>
#include <cstddef>
#include <functional>

namespace qm::http {

struct ServerLimits {
  using Clock = std::chrono::steady_clock;
  // Waiting for the first byte of a request, on a new or a kept-alive connection.
  std::chrono::milliseconds idle{60000};
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header{30000};
  // Between two reads of a request body that bring bytes.
  std::chrono::milliseconds body_progress{30000};
  // Between two writes of a reply that take bytes.
  std::chrono::milliseconds write_progress{30000};
  // Open ordinary connections at which the longest-idle one makes room for a
  // new one (or accepting pauses); 0 derives it from the descriptor limit.
  std::size_t max_connections = 0;
  // How long a request may be arriving before, at `max_connections`, its
  // connection may be closed to make room as an idle one may: long enough for
  // any client that sends at the speed of a network, short enough that a
  // health check waits no longer than this for a place.
  std::chrono::milliseconds request_grace{1000};
  // Open upgraded connections beyond which an upgrade is refused; 0 derives it
  // from the descriptor limit.
  std::size_t max_upgraded = 0;
  // How often the deadlines above are checked and waiting handlers get their
  // watch; 0 leaves both to sweep() (tests).
  std::chrono::milliseconds sweep_interval{500};
  // The clock of the deadlines; empty means the steady clock (tests drive their own).
  std::function<Clock::time_point()> clock;
};

// The caps that 0 stands for under the current descriptor limit: a quarter of
// the descriptors (at least 128) is kept for databases, files, children and
// their pipes; the rest is shared evenly by ordinary and upgraded connections.
struct ConnectionCaps {
  std::size_t ordinary;
  std::size_t upgraded;
};
ConnectionCaps default_connection_caps();

}  // namespace qm::http
