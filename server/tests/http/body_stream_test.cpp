// Replies whose body is pulled in pieces while it is written, over real sockets:
// their framing for GET and HEAD in both HTTP versions, a source that fails or
// breaks its length, and a client that leaves in the middle of a large body.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/body_stream.h"
#include "http/responses.h"
#include "http/test_server.h"
#include "runtime/log.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using http::BodySource;
using http::HttpResponse;
using http::RequestContext;

// What a source reports to the test, shared with it.
struct Probe {
  std::atomic<std::uint64_t> pulled{0};
  std::atomic<bool> destroyed{false};
};

char byte_at(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

std::string expected_body(std::uint64_t n) {
  std::string s;
  for (std::uint64_t i = 0; i < n; ++i) s.push_back(byte_at(i));
  return s;
}

// `total` bytes made on demand in uneven pieces; it may claim a length other
// than what it makes, and fail after `fail_after` bytes.
class GeneratedSource final : public BodySource {
 public:
  struct Options {
    std::uint64_t total = 0;
    std::optional<std::uint64_t> claimed;
    std::uint64_t fail_after = UINT64_MAX;
  };
  GeneratedSource(Options o, std::shared_ptr<Probe> probe) : o_(o), probe_(std::move(probe)) {}
  ~GeneratedSource() override { probe_->destroyed = true; }

  std::optional<std::uint64_t> length() const override { return o_.claimed; }
  std::string_view next() override {
    if (made_ >= o_.fail_after) throw std::runtime_error("read failed");
    const std::uint64_t want = 1000 + (pieces_++ * 4099) % 60000;
    const std::uint64_t n = std::min({want, o_.total - made_, o_.fail_after - made_});
    piece_.resize(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) piece_[i] = byte_at(made_ + i);
    made_ += n;
    probe_->pulled += n;
    return piece_;
  }

 private:
  Options o_;
  std::shared_ptr<Probe> probe_;
  std::uint64_t made_ = 0;
  std::uint64_t pieces_ = 0;
  std::string piece_;
};

// A server whose "/body" route answers a generated source made from `options`,
// and whose "/text" route a chunked text reply (as response compression leaves one).
struct StreamServer {
  explicit StreamServer(GeneratedSource::Options options)
      : probe(std::make_shared<Probe>()), server(make_router(options, probe)) {}

  static http::Router make_router(GeneratedSource::Options options, std::shared_ptr<Probe> probe) {
    http::Router router;
    router.route(beast_http::verb::get, "/body",
                 [options, probe](RequestContext&) -> asio::awaitable<HttpResponse> {
                   HttpResponse res{beast_http::status::ok, 11};
                   res.set(beast_http::field::content_type, "text/plain");
                   http::set_body_source(res, std::make_shared<GeneratedSource>(options, probe));
                   co_return res;
                 });
    router.route(beast_http::verb::get, "/text", [](RequestContext&) -> asio::awaitable<HttpResponse> {
      HttpResponse res = http::text_response(beast_http::status::ok, std::string(5000, 'x'));
      res.chunked(true);
      co_return res;
    });
    return router;
  }

  std::shared_ptr<Probe> probe;
  TestServer server;
};

std::string request_10(const std::string& method, const std::string& target,
                       const std::string& extra = "") {
  return method + " " + target + " HTTP/1.0\r\nHost: localhost\r\n" + extra + "\r\n";
}

TEST(StreamedReply, FramingFollowsTheLengthTheVersionAndTheMethod) {
  constexpr std::uint64_t kSize = 1'000'000;
  struct Case {
    const char* name;
    bool known;
    bool http10;
    bool head;
    const char* content_length;  // nullptr: none
    bool chunked;
    bool kept;
  };
  const Case cases[] = {
      {"known length", true, false, false, "1000000", false, true},
      {"known length, HEAD", true, false, true, "1000000", false, true},
      {"unknown length", false, false, false, nullptr, true, true},
      {"unknown length, HEAD", false, false, true, nullptr, true, true},
      {"HTTP/1.0 known length", true, true, false, "1000000", false, true},
      {"HTTP/1.0 unknown length: the close ends it", false, true, false, nullptr, false, false},
  };
  for (const auto& c : cases) {
    GeneratedSource::Options options{.total = kSize};
    if (c.known) options.claimed = kSize;
    StreamServer s(options);
    HttpConnection client(s.server.port());
    const std::string method = c.head ? "HEAD" : "GET";
    client.send(c.http10 ? request_10(method, "/body", "Connection: keep-alive\r\n")
                         : request_text(method, "/body"));
    if (!c.kept) {
      auto all = client.read_until_close();
      ASSERT_TRUE(all.has_value()) << c.name;
      const std::size_t end = all->find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << c.name;
      const std::string head = all->substr(0, end);
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << c.name;
      EXPECT_EQ(head.find("chunked"), std::string::npos) << c.name;
      // HTTP/1.0 closes unless the reply says "keep-alive".
      EXPECT_EQ(head.find("keep-alive"), std::string::npos) << c.name;
      EXPECT_EQ(all->substr(end + 4), expected_body(kSize)) << c.name;
      continue;
    }
    HttpReply r = client.read_reply(c.head);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("content-length"),
              c.content_length ? std::optional<std::string>(c.content_length) : std::nullopt)
        << c.name;
    EXPECT_EQ(r.header("transfer-encoding"),
              c.chunked ? std::optional<std::string>("chunked") : std::nullopt)
        << c.name;
    EXPECT_EQ(r.body, c.head ? std::string() : expected_body(kSize)) << c.name;
    // HEAD pulls nothing.
    EXPECT_EQ(s.probe->pulled, c.head ? 0u : kSize) << c.name;
    // Nothing stray follows the reply: the connection answers the next request.
    client.send(request_text("GET", "/text"));
    HttpReply next = client.read_reply();
    EXPECT_EQ(next.status, 200) << c.name;
    EXPECT_EQ(next.body, std::string(5000, 'x')) << c.name;
  }
}

// Compressed text replies go out chunked; their HEAD must carry the same header
// and nothing after it, not even the empty last chunk.
TEST(StreamedReply, HeadOfAChunkedTextReplySendsTheHeaderOnly) {
  StreamServer s({.total = 10});
  HttpConnection client(s.server.port());
  client.send(request_text("HEAD", "/text") + request_text("GET", "/body"));
  HttpReply head = client.read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  HttpReply next = client.read_reply();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, expected_body(10));
}

// Once the header is out, a body that cannot be finished can only be cut: the
// connection closes before the promised length or the last chunk. A source
// that fails says why in the HTTP layer's debug log.
TEST(StreamedReply, ASourceThatFailsOrFallsShortClosesTheConnection) {
  LogCapture log;
  logging::set_filter(*logging::parse_filter("veld_mark::http=debug"));
  struct Case {
    const char* name;
    GeneratedSource::Options options;
    const char* ending;  // what a whole body would have ended with
  };
  const Case cases[] = {
      {"fails, known length", {.total = 500'000, .claimed = 500'000, .fail_after = 200'000}, ""},
      {"fails, chunked", {.total = 500'000, .fail_after = 200'000}, "0\r\n\r\n"},
      {"ends early", {.total = 200'000, .claimed = 500'000}, ""},
  };
  for (const auto& c : cases) {
    StreamServer s(c.options);
    HttpConnection client(s.server.port());
    client.send(request_text("GET", "/body"));
    auto all = client.read_until_close();
    ASSERT_TRUE(all.has_value()) << c.name << ": the connection stayed open";
    const std::size_t end = all->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    const std::string body = all->substr(end + 4);
    EXPECT_LT(body.size(), 500'000u) << c.name;
    if (*c.ending) {
      EXPECT_FALSE(body.ends_with(c.ending)) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return s.probe->destroyed.load(); })) << c.name;
  }
  const std::string text = log.text();
  logging::set_filter(logging::default_filter());
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = text.find("DEBUG the source of a streamed reply failed; the "
                                           "reply is cut error=read failed",
                                           at)) != std::string::npos;
       ++at) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << text;
}

TEST(StreamedReply, ASourceLongerThanItsLengthIsCutAndClosed) {
  StreamServer s({.total = 300'000, .claimed = 100'000});
  HttpConnection client(s.server.port());
  client.send(request_text("GET", "/body"));
  auto all = client.read_until_close();
  ASSERT_TRUE(all.has_value());
  const std::string body = all->substr(all->find("\r\n\r\n") + 4);
  EXPECT_LE(body.size(), 100'000u);
  EXPECT_EQ(body, expected_body(body.size()));
}

// A 1 GiB body is made only as fast as the client takes it: a client that reads
// the header and leaves ends the pulls long before the end, and the source (a
// file, in the server) is let go.
TEST(StreamedReply, AClientThatLeavesEndsThePulls) {
  constexpr std::uint64_t kHuge = 1ull << 30;
  StreamServer s({.total = kHuge, .claimed = kHuge});
  {
    HttpConnection client(s.server.port());
    // A small window, so the server's writes fill it quickly.
    int small = 16 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.send(request_text("GET", "/body"));
    char first[256];
    ASSERT_GT(::recv(client.fd(), first, sizeof first, 0), 0);
    ASSERT_TRUE(eventually([&] { return s.probe->pulled.load() > 0; }));
    // Closing with unread data resets the connection.
  }
  ASSERT_TRUE(eventually([&] { return s.probe->destroyed.load(); }));
  EXPECT_LT(s.probe->pulled.load(), 64u << 20);
}

// A reply copied or moved whole keeps its source; text assigned to its body
// replaces the source, so a layer that rewrites a body never sends both.
TEST(ReplyBody, CopiesKeepTheSourceAndTextReplacesIt) {
  auto probe = std::make_shared<Probe>();
  HttpResponse res{beast_http::status::ok, 11};
  http::set_body_source(res, std::make_shared<GeneratedSource>(
                                GeneratedSource::Options{.total = 10, .claimed = 10}, probe));
  EXPECT_EQ(res[beast_http::field::content_length], "10");
  HttpResponse copy = res;  // from a non-const reply
  HttpResponse assigned;
  assigned = copy;
  EXPECT_EQ(assigned.body().stream, res.body().stream);
  HttpResponse body_only;
  body_only.body() = copy.body();
  EXPECT_EQ(body_only.body().stream, res.body().stream);
  HttpResponse moved = std::move(copy);
  EXPECT_EQ(moved.body().stream, res.body().stream);
  moved.body() = std::string("text");
  EXPECT_FALSE(moved.body().stream);
  EXPECT_EQ(http::collect_body(moved), "text");
  EXPECT_EQ(http::collect_body(res), expected_body(10));
}

}  // namespace
}  // namespace qm::testing
