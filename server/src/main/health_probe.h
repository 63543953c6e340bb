#pragma once
// The --health mode: one blocking HTTP/1.0 GET of /api/health against a running
// server, run on the entry thread before any start-up work.
#include <optional>
#include <string>

namespace qm::main {

// The address the --health mode probes: VELDMARK_BIND's raw value unchanged
// (even when empty or blank) when it is valid UTF-8, else "127.0.0.1:8788".
std::string default_bind(const std::optional<std::string>& raw_bind);

// Connects to `address` ("host:port" or a literal socket address; every
// "0.0.0.0" is replaced by "127.0.0.1"), sends the request and reads until the
// server closes; the connect, the send and the whole read each have 3 seconds,
// and a reply above 64 KiB fails. True when the reply is UTF-8, begins
// "HTTP/1." and contains " 200 ". Throws boost::system::system_error (or
// std::runtime_error for a bad address or reply) on failure; never retries.
bool health_probe(const std::string& address);

// Reads VELDMARK_BIND, probes it and ends the process: 0 healthy, 1 otherwise.
// Prints nothing.
[[noreturn]] void run_health_mode();

}  // namespace qm::main
