// Requests whose framing the frame refuses before anything reads them, and the
// limits on the parts of a chunked body, over real sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/json_body.h"
#include "http/request_framing.h"
#include "http/responses.h"
#include "http/test_handlers.h"
#include "http/test_server.h"

namespace qm::testing {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using http::HttpResponse;
using http::RequestContext;
using namespace std::chrono_literals;

// The body's length and every field the handler sees, in order.
asio::awaitable<HttpResponse> fields(RequestContext& ctx) {
  PadBody body = ctx.json<PadBody>();
  nlohmann::json seen = nlohmann::json::array();
  for (const auto& f : ctx.http()) {
    seen.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  }
  co_return http::json_value_response(nlohmann::json{{"len", body.pad.size()}, {"fields", seen}});
}

http::Router routes() {
  http::Router r;
  r.api(beast_http::verb::get, "/json", ok_json);
  r.api(beast_http::verb::post, "/fields", fields);
  return r;
}

struct Sent {
  std::string what;
  int status = 0;
  // Whether the server closes the connection after its reply.
  bool closes = false;
};

// Sends `request` and checks the reply's status, and that a refusal is the
// only reply and ends the connection.
void expect_answer(std::uint16_t port, const std::string& request, const Sent& want) {
  HttpConnection c(port);
  c.send(request);
  if (want.closes) {
    auto all = c.read_until_close();
    ASSERT_TRUE(all.has_value()) << want.what << ": the connection stayed open";
    EXPECT_TRUE(all->starts_with("HTTP/1."));
    EXPECT_EQ(all->substr(8, 5), " " + std::to_string(want.status) + " ")
        << want.what << ": " << all->substr(0, 40);
    EXPECT_EQ(all->find("HTTP/1.", 1), std::string::npos)
        << want.what << ": more than one reply: " << *all;
  } else {
    EXPECT_EQ(c.read_reply().status, want.status) << want.what;
  }
}

TEST(RequestFraming, BrokenFramingIsRefusedAndClosesTheConnection) {
  TestServer server(routes());
  const std::string smuggled = "GET /api/json HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    std::string request;
    Sent want;
  };
  const std::vector<Case> cases = {
      // A coding the server cannot undo: its body would be read as the next request.
      {"POST /api/fields HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       {"gzip coding", 400, true}},
      {"POST /api/fields HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       {"gzip under chunked", 400, true}},
      {"POST /api/fields HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled,
       {"chunked and a length", 400, true}},
      {"POST /api/fields HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       {"chunked on HTTP/1.0", 400, true}},
      {"GET /api/json HTTP/1.1\r\n\r\n", {"HTTP/1.1 without Host", 400, true}},
      {"GET /api/json HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
       {"two Host fields", 400, true}},
      {"GET api/json HTTP/1.1\r\nHost: localhost\r\n\r\n", {"path without its slash", 400, true}},
      {"GET * HTTP/1.1\r\nHost: localhost\r\n\r\n", {"asterisk on GET", 400, true}},
      {"GET localhost:8788 HTTP/1.1\r\nHost: localhost\r\n\r\n", {"authority form", 400, true}},
      {"GET ftp://localhost/api/json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {"absolute form, not http", 400, true}},
      {"GET http:///api/json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {"absolute form without authority", 400, true}},
      // Sound framing still passes.
      {"GET /api/json HTTP/1.0\r\n\r\n", {"HTTP/1.0 without Host", 200}},
      {"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", {"asterisk on OPTIONS", 404}},
      {"GET http://localhost:8788/api/json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {"absolute form", 200}},
      {"GET HTTP://LOCALHOST/api/json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {"absolute form, upper case", 200}},
      // In absolute form the authority is a host the guard checks.
      {"GET http://evil.example/api/json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {"absolute form, foreign host", 403}},
      {"GET http://localhost:80@evil.example/api/json HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {"absolute form, user part", 403}},
  };
  for (const auto& c : cases) expect_answer(server.port(), c.request, c.want);
}

std::string chunked_post(const std::string& chunks) {
  return "POST /api/fields HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         chunks;
}

TEST(RequestFraming, ChunkLinesAndTrailersAreBounded) {
  TestServer server(routes());
  const std::string pad = R"({"pad":"abc"})";  // 13 bytes: "d" in hex
  std::string trailers;
  while (trailers.size() <= 70 * 1024) trailers += "X-Filler: " + std::string(90, 'f') + "\r\n";
  // Nothing more is sent: the server must decide on what it has.
  expect_answer(server.port(), chunked_post("d\r\n" + pad + "\r\n0\r\n" + trailers),
                {"trailers over 64 KiB", 431, true});
  expect_answer(server.port(), chunked_post("d;" + std::string(5000, 'e')),
                {"chunk extension over 4 KiB", 400, true});
  expect_answer(server.port(), chunked_post(std::string(5000, '0')),
                {"chunk size over 4 KiB", 400, true});

  // Within the limits: extensions are ignored, trailers dropped unseen.
  HttpConnection c(server.port());
  c.send(chunked_post("5;note=first\r\n" + pad.substr(0, 5) + "\r\n8\r\n" + pad.substr(5) +
                      "\r\n0\r\nX-Late: 1\r\nHost: evil.example\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["len"], 3);
  for (const auto& f : body["fields"]) {
    EXPECT_FALSE(f.get<std::string>().starts_with("X-Late")) << "a trailer reached the handler";
    EXPECT_NE(f.get<std::string>(), "Host: evil.example") << "a trailer reached the handler";
  }
  EXPECT_EQ(body["fields"].size(), 3u) << body.dump();
  // The connection goes on.
  c.send(request_text("GET", "/api/json"));
  EXPECT_EQ(c.read_reply().status, 200);
}

}  // namespace
}  // namespace qm::testing
