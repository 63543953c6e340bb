#pragma once
// How benchmarks make requests: the tests' one HTTP client (one keep-alive
// connection, a request at a time) with limits for a loaded machine, and
// ok_body for requests whose figures mean nothing unless they succeed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/http_client.h"

namespace qm::bench {

// A cold reply on a busy machine may take long before its first byte; a
// benchmark that waits longer has no figure worth giving.
inline constexpr testing::HttpLimits kBenchLimits{std::size_t{1} << 30, std::chrono::minutes(5)};

// The body of a 200 reply to the request on `connection`; any other answer
// ends the benchmark with what came.
inline std::string ok_body(testing::HttpConnection& connection, const std::string& method,
                           const std::string& target,
                           const std::optional<std::string>& body = std::nullopt) {
  testing::HttpReply reply = connection.request(method, target, body);
  if (reply.status != 200) {
    std::fprintf(stderr, "bad reply to %s %s: %d\n%s\n", method.c_str(), target.c_str(),
                 reply.status, reply.body.substr(0, 400).c_str());
    std::exit(1);
  }
  return std::move(reply.body);
}

// The same on a fresh connection of its own.
inline std::string ok_body(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::optional<std::string>& body = std::nullopt) {
  testing::HttpConnection connection(port, kBenchLimits);
  return ok_body(connection, method, target, body);
}

}  // namespace qm::bench
