#pragma once
// A small client of the app's automation endpoint for the window tests: one
// TCP connection to 127.0.0.1 per request, the request as the endpoint's
// framing wants it (its Host and the run's token), the reply read to the
// connection's end. Every wait is bounded by a generous deadline that only a
// failing test reaches.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qm::desktop::testing {

class DriverClient {
 public:
  DriverClient(std::uint16_t port, std::string token)
      : port_(port), token_(std::move(token)) {}
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // The token a run with the data folder `data` wrote ("automation-token");
  // nothing while there is none.
  static std::optional<std::string> tokenOf(const std::filesystem::path& data);

  // A new connection to the endpoint (the caller closes it), or -1.
  int connected() const;
  // Sends `bytes` as they are, then (with `endWrite`) ends its side of the
  // connection, and returns all the endpoint sent back before it closed (empty
  // when it closed without a reply); nothing when no connection could be made
  // or the deadline passed.
  std::optional<std::string> raw(const std::string& bytes,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(60),
                                 bool endWrite = true) const;

  // POSTs `request` and returns the reply's body as JSON; nothing without a
  // complete reply.
  std::optional<nlohmann::json> call(const nlohmann::json& request) const;
  // {"op": op} merged with `fields`.
  std::optional<nlohmann::json> op(const std::string& op,
                                   const nlohmann::json& fields = nlohmann::json::object()) const;

  // The "state" object, or null.
  nlohmann::json state() const;
  // Waits until the phase is running and the first window's page is loaded.
  bool waitUntilReady(std::chrono::milliseconds deadline = std::chrono::seconds(90)) const;

  // The request bytes for a body, with the endpoint's Host and the token.
  std::string requestBytes(const std::string& body) const;

 private:
  std::uint16_t port_;
  std::string token_;
};

// The body of an HTTP reply (after its blank line); empty when there is none.
std::string replyBody(const std::string& reply);

}  // namespace qm::desktop::testing
