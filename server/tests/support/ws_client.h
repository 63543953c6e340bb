#pragma once
// Clients of the server's /ws socket for tests.
//
// WsClient is a real WebSocket client (the protocol layer the server uses, in
// the client role) on 127.0.0.1. It is driven by the test's thread only:
// nothing reads in the background, so a client that is not asked for a frame
// leaves the server's frames in the socket, and a client that stops asking
// makes the server's writes to it block. A read, once started, stays pending
// across calls until its message arrives (cancelling a WebSocket read would
// break the stream).
//
// RawWsFrames speaks the protocol by hand over a plain socket, to see frames
// exactly as they are on the wire (one frame or several, FIN, opcode).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.h"

namespace qm::testing {

struct WsMessage {
  bool text = true;  // false: binary
  std::string payload;
};

class WsClient {
 public:
  struct Options {
    std::string target = "/ws";
    // Extra request header lines of the handshake ("Origin", "http://localhost").
    std::vector<std::pair<std::string, std::string>> headers;
    // SO_RCVBUF of the socket before it connects (0: the system's default, which
    // grows); a small one bounds what the system buffers for a stalled client.
    int receive_buffer = 0;
  };

  // Connects and completes the handshake; connected() says whether it worked.
  explicit WsClient(std::uint16_t port, Options options);
  explicit WsClient(std::uint16_t port);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const;
  // The status of the handshake's answer (101 when connected).
  int handshake_status() const;
  // The receive buffer the system actually gave the socket.
  int receive_buffer() const;

  // The next message, waiting at most `limit`; nothing when none came (the
  // read stays pending) or the connection ended.
  std::optional<WsMessage> next(std::chrono::milliseconds limit = kPatience);
  // True when no message arrived within `quiet` (a bounded negative check).
  bool quiet_for(std::chrono::milliseconds quiet);
  // True when the server ended the connection within `limit` (a read failed
  // or the close handshake finished); messages arriving meanwhile are kept.
  bool ended(std::chrono::milliseconds limit = kPatience);

  // Sending; each returns once written (false on failure).
  bool send_text(const std::string& payload);
  bool send_binary(const std::string& payload);
  bool ping();
  // Pongs received so far (read while waiting for messages).
  int pongs() const;
  // Pings received so far, each answered by the protocol layer while reading.
  int pings() const;
  // Starts the close handshake and waits for the server's Close.
  bool close();
  // Resets the TCP connection (SO_LINGER 0), without a Close.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct WsFrame {
  bool fin = false;
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong, 0 continuation
  std::string payload;
};

class RawWsFrames {
 public:
  // Connects and sends a version-13 upgrade request; reads nothing yet.
  explicit RawWsFrames(std::uint16_t port);
  ~RawWsFrames();
  RawWsFrames(const RawWsFrames&) = delete;
  RawWsFrames& operator=(const RawWsFrames&) = delete;

  // The handshake's answer up to its blank line ("" when none came).
  std::string read_handshake_reply(std::chrono::milliseconds limit = kPatience);
  // The next frame as sent; nothing when none came within `limit`.
  std::optional<WsFrame> read_frame(std::chrono::milliseconds limit = kPatience);

 private:
  bool fill(std::size_t want, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace qm::testing
