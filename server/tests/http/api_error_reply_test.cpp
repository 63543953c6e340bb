// The error reply of each ApiError kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/responses.h"
#include "runtime/log.h"

namespace qm::http {
namespace {

namespace beast_http = boost::beast::http;

TEST(ApiErrorReply, EachKindHasItsStatusBodyAndHeaders) {
  struct Case {
    ApiError error;
    unsigned status;
    std::string body;
    bool retry_after;
  };
  // The bodies are raw strings, so a backslash in them is a character of the reply: in the last
  // case the quotes and the line feed of the message arrive escaped, as JSON requires. busy puts
  // "repo busy: " before its text, and database_busy brings a text of its own.
  const std::vector<Case> cases = {
      {ApiError::not_found("no such repo 'x'"), 404,
       R"({"detail":"no such repo 'x'","kind":"not_found"})", false},
      {ApiError::bad_request("bad"), 400, R"({"detail":"bad","kind":"bad_request"})", false},
      {ApiError::conflict("stale revision"), 409,
       R"({"detail":"stale revision","kind":"conflict"})", false},
      {ApiError::forbidden("no"), 403, R"({"detail":"no","kind":"forbidden"})", false},
      {ApiError::unavailable("checkout gone"), 503,
       R"({"detail":"checkout gone","kind":"unavailable"})", false},
      {ApiError::busy("still opening this repository"), 503,
       R"({"detail":"repo busy: still opening this repository","kind":"busy"})", true},
      {ApiError::database_busy(), 503,
       R"({"detail":"repo busy: the database is busy, please retry","kind":"busy"})", true},
      {ApiError::unsupported("binary"), 415, R"({"detail":"binary","kind":"unsupported"})", false},
      {ApiError::git("fatal: bad revision 'nope'"), 404,
       R"({"detail":"fatal: bad revision 'nope'","kind":"git"})", false},
      {ApiError::bad_request("say \"hi\"\nthere"), 400,
       R"({"detail":"say \"hi\"\nthere","kind":"bad_request"})", false},
  };
  for (const auto& c : cases) {
    HttpResponse res = error_response(c.error);
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[beast_http::field::content_type], "application/json");
    // unavailable and busy both answer 503, but only the busy kind carries Retry-After, so the
    // status alone does not tell a client whether to try again.
    EXPECT_EQ(res.find(beast_http::field::retry_after) != res.end(), c.retry_after) << c.body;
    if (c.retry_after) {
      // HTTP reads a plain number here as seconds.
      EXPECT_EQ(res[beast_http::field::retry_after], "5");
    }
  }
}

TEST(ApiErrorReply, InternalHidesItsTextAndLogsItOnce) {
  // The logger is set up before the capture starts, so anything printed during setup stays out of
  // the checked text.
  logging::init(std::nullopt);
  ::testing::internal::CaptureStdout();
  HttpResponse res = error_response(
      ApiError::internal(std::vector<std::string>{"query failed", "disk I/O error"}));
  // The flush must come before the captured text is read, or a line still held by the logger would
  // be missed.
  logging::flush();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), R"({"detail":"internal server error","kind":"internal"})");
  EXPECT_EQ(res.find(beast_http::field::retry_after), res.end());
  // The strings given to internal are joined with ": " in their order for the log, while the
  // reply's body shows neither of them.
  std::size_t first = log.find("internal error: query failed: disk I/O error");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  EXPECT_EQ(log.find("internal error", first + 1), std::string::npos) << "logged twice: " << log;

  // Other kinds are not logged.
  ::testing::internal::CaptureStdout();
  error_response(ApiError::not_found("x"));
  error_response(ApiError::busy("y"));
  logging::flush();
  // Even busy, which answers 503, leaves no line, so a 5xx status alone does not cause logging.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ApiErrorReply, ForbiddenReplyIsBuiltDirectly) {
  // The text goes in without an ApiError, yet the reply must have the same status and the same
  // detail and kind fields as the forbidden case in the table above.
  HttpResponse res = forbidden_response("requests from other sites are not accepted");
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.body(),
            R"({"detail":"requests from other sites are not accepted","kind":"forbidden"})");
  EXPECT_EQ(res[beast_http::field::content_type], "application/json");
  EXPECT_EQ(res.find(beast_http::field::cache_control), res.end());
}

}  // namespace
}  // namespace qm::http
