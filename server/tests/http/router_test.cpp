// Route matching, 405/HEAD rules, body limits, no-store and handler errors,
// exercised through Router::dispatch without sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "http/rejection.h"
#include "http/responses.h"
#include "http/router.h"

namespace qm::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

// A handler that answers with its name and the parameters it received.
Handler echo(std::string name, std::vector<std::string> params = {}) {
  // The outer lambda is an ordinary function that builds the text at once, while ctx is at hand,
  // and returns the awaitable of an inner coroutine.
  return [name, params](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    std::string text = name;
    for (const auto& p : params) text += " " + p + "=" + ctx.param(p);
    // The text goes in as a by-value parameter because parameters are kept in the coroutine's
    // frame. Asio starts an awaitable only when it is awaited, and by then the local text of the
    // outer lambda is gone.
    return [](std::string t) -> asio::awaitable<HttpResponse> {
      co_return text_response(beast_http::status::ok, t);
    }(text);
  };
}

// The route table shared by most tests below. Paths given to api are served under /api, so
// "/repos" answers /api/repos; those given to route and prefix are used as written.
Router table() {
  Router r;
  using V = beast_http::verb;
  r.api(V::get, "/repos", echo("list_repos"));
  r.api(V::post, "/repos", echo("add_repo"));
  r.api(V::get, "/repos/browse", echo("browse"));
  r.api(V::delete_, "/repos/{slug}", echo("unwatch", {"slug"}));
  r.api(V::patch, "/repos/{slug}", echo("rename", {"slug"}));
  r.api(V::get, "/sources/status", echo("sources_status"));
  // Unlike the echo handlers, this one converts its parameter, so a segment that is not a 64-bit
  // integer becomes a 400 from within the handler.
  r.api(V::delete_, "/sources/{id}", [](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    std::int64_t id = ctx.param_i64("id");
    co_return text_response(beast_http::status::ok, "delete_source " + std::to_string(id));
  });
  r.api(V::post, "/r/{slug}/reviews/merge", echo("merge", {"slug"}));
  r.api(V::get, "/r/{slug}/reviews/{id}", echo("get_review", {"slug", "id"}));
  r.api(V::patch, "/r/{slug}/reviews/{id}", echo("update_review", {"slug", "id"}));
  // Together with the next route this forces backtracking: /api/a/b/d first follows the literal b,
  // finds no d there, and must return to {x}.
  r.api(V::get, "/a/b/c", echo("abc"));
  r.api(V::get, "/a/{x}/d", echo("axd", {"x"}));
  r.api(V::post, "/upload", echo("upload"), 10 * kDefaultBodyLimit);
  r.route(V::get, "/ws", echo("ws"));
  r.prefix("/assets", echo("assets"));
  // Sets its own Cache-Control, to show that the router's no-store does not overwrite a handler's
  // choice.
  r.api(V::get, "/cached", [](RequestContext&) -> asio::awaitable<HttpResponse> {
    HttpResponse res = text_response(beast_http::status::ok, "c");
    res.set(beast_http::field::cache_control, "private, max-age=31536000, immutable");
    co_return res;
  });
  // One route for three kinds of failure: an ApiError, a Rejection and, for any other kind, a
  // plain exception the router knows nothing about.
  r.api(V::get, "/fail/{kind}", [](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    const std::string& kind = ctx.param("kind");
    if (kind == "busy") throw ApiError::busy("still opening this repository");
    if (kind == "reject") throw Rejection(beast_http::status::bad_request, "nope");
    throw std::runtime_error("boom");
  });
  r.fallback(echo("fallback"));
  return r;
}

// The parts of a reply the tests compare. Beast yields an empty string for a header that is not
// there, so an empty allow or cache means none was sent.
struct Outcome {
  unsigned status;
  std::string body;
  std::string allow;
  std::string cache;
};

// Runs one request to completion on an io_context of its own. The router and ctx are used by
// reference inside the coroutine, so both must live until run returns.
Outcome dispatch(const Router& router, beast_http::verb method, std::string target) {
  asio::io_context io;
  HttpRequest req{method, target, 11};
  RequestContext ctx(std::move(req), CancelFlag());
  auto fut = asio::co_spawn(io, router.dispatch(ctx), asio::use_future);
  // Has to come before get: nothing else drives the context, so waiting on the future first would
  // block forever.
  io.run();
  // An exception that escapes the router is rethrown here and fails the calling test.
  HttpResponse res = fut.get();
  return {res.result_int(), res.body(), std::string(res[beast_http::field::allow]),
          std::string(res[beast_http::field::cache_control])};
}

TEST(Router, MatchesLiteralsBeforeParametersWhateverTheMethod) {
  Router r = table();
  using V = beast_http::verb;
  struct Case {
    V method;
    std::string target;
    unsigned status;
    std::string body;
    std::string allow;
  };
  // Paths are split and matched before decoding: a%20b%2Fc stays one segment and reaches the
  // handler as "a b/c", and brows%65 misses the literal "browse" but fills {slug} with that word.
  // The method is checked before the parameter is decoded, so /api/repos/%FF is a 405 for GET and
  // a 400 for DELETE. A prefix covers whole segments and any method: /assets/app.js matches even
  // for POST, /assetsx does not.
  const std::vector<Case> cases = {
      {V::get, "/api/repos", 200, "list_repos", ""},
      {V::post, "/api/repos", 200, "add_repo", ""},
      {V::get, "/api/repos/browse", 200, "browse", ""},
      // The literal wins even when only the parameter route has the method.
      {V::delete_, "/api/repos/browse", 405, "", "GET,HEAD"},
      {V::patch, "/api/repos/browse", 405, "", "GET,HEAD"},
      {V::delete_, "/api/repos/my-repo", 200, "unwatch slug=my-repo", ""},
      {V::get, "/api/repos/my-repo", 405, "", "DELETE,PATCH"},
      {V::delete_, "/api/repos/a%20b%2Fc", 200, "unwatch slug=a b/c", ""},
      {V::delete_, "/api/repos/brows%65", 200, "unwatch slug=browse", ""},
      {V::delete_, "/api/sources/status", 405, "", "GET,HEAD"},
      {V::delete_, "/api/sources/12", 200, "delete_source 12", ""},
      {V::delete_, "/api/sources/-3", 200, "delete_source -3", ""},
      {V::delete_, "/api/sources/abc", 400, "Invalid URL: Cannot parse `abc` to a `i64`", ""},
      {V::delete_, "/api/sources/99999999999999999999", 400,
       "Invalid URL: Cannot parse `99999999999999999999` to a `i64`", ""},
      {V::post, "/api/r/x/reviews/merge", 200, "merge slug=x", ""},
      {V::get, "/api/r/x/reviews/merge", 405, "", "POST"},
      {V::get, "/api/r/x/reviews/7", 200, "get_review slug=x id=7", ""},
      {V::put, "/api/r/x/reviews/7", 405, "", "GET,HEAD,PATCH"},
      // Backtracking: the literal "b" leads nowhere for "d", the parameter does.
      {V::get, "/api/a/b/c", 200, "abc", ""},
      {V::get, "/api/a/b/d", 200, "axd x=b", ""},
      // A trailing slash is another path; empty segments never fill a parameter.
      {V::get, "/api/repos/", 200, "fallback", ""},
      {V::delete_, "/api/repos//", 200, "fallback", ""},
      {V::get, "/api/no-such-thing", 200, "fallback", ""},
      {V::post, "/api/no-such-thing", 200, "fallback", ""},
      {V::get, "/", 200, "fallback", ""},
      {V::get, "/ws", 200, "ws", ""},
      {V::get, "/ws/", 200, "fallback", ""},
      {V::get, "/assets", 200, "assets", ""},
      {V::post, "/assets/app.js", 200, "assets", ""},
      {V::get, "/assetsx", 200, "fallback", ""},
      {V::get, "/api/repos?x=1", 200, "list_repos", ""},
      {V::get, "/api/repos/%FF", 405, "", "DELETE,PATCH"},
      {V::delete_, "/api/repos/%FF", 400, "Invalid URL: path parameter is not valid UTF-8", ""},
  };
  // The router is only read while dispatching, so one table serves all rows.
  for (const auto& c : cases) {
    Outcome o = dispatch(r, c.method, c.target);
    EXPECT_EQ(o.status, c.status) << beast_http::to_string(c.method) << " " << c.target;
    EXPECT_EQ(o.body, c.body) << beast_http::to_string(c.method) << " " << c.target;
    EXPECT_EQ(o.allow, c.allow) << beast_http::to_string(c.method) << " " << c.target;
  }
}

TEST(Router, GetAnswersHeadAndNoStoreCoversApiReplies) {
  Router r = table();
  using V = beast_http::verb;
  // No HEAD route is registered; the GET handler answers, which is also why Allow lists HEAD
  // wherever it lists GET.
  Outcome head = dispatch(r, V::head, "/api/repos");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "list_repos");  // the connection drops it when writing
  struct Case {
    V method;
    std::string target;
    std::string cache;
  };
  // The header is added to replies under a matched /api path, refusals and errors included, unless
  // the handler has set one. Replies from route, prefix and the fallback are left as they are.
  const std::vector<Case> cases = {
      {V::get, "/api/repos", "no-store"},
      {V::delete_, "/api/repos/browse", "no-store"},  // 405
      {V::delete_, "/api/sources/abc", "no-store"},   // path refusal
      {V::get, "/api/fail/busy", "no-store"},         // ApiError
      {V::get, "/api/fail/reject", "no-store"},       // Rejection
      {V::get, "/api/cached", "private, max-age=31536000, immutable"},
      {V::get, "/ws", ""},
      {V::get, "/assets/x", ""},
      {V::get, "/api/nothing-here", ""},  // the fallback sets its own
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(r, c.method, c.target).cache, c.cache) << c.target;
}

TEST(Router, HandlerErrorsBecomeTheirReplies) {
  Router r = table();
  Outcome busy = dispatch(r, beast_http::verb::get, "/api/fail/busy");
  EXPECT_EQ(busy.status, 503u);
  // The message thrown was only "still opening this repository"; the "repo busy: " in front of it
  // comes with the busy kind of ApiError.
  EXPECT_EQ(busy.body, R"({"detail":"repo busy: still opening this repository","kind":"busy"})");
  Outcome rejected = dispatch(r, beast_http::verb::get, "/api/fail/reject");
  EXPECT_EQ(rejected.status, 400u);
  EXPECT_EQ(rejected.body, "nope");
  Outcome internal = dispatch(r, beast_http::verb::get, "/api/fail/other");
  EXPECT_EQ(internal.status, 500u);
  // The text "boom" of the thrown exception must not reach the client, so the whole body is
  // compared.
  EXPECT_EQ(internal.body, R"({"detail":"internal server error","kind":"internal"})");
}

TEST(Router, BodyLimitsPerRoute) {
  Router r = table();
  // The limit is found from method and target alone, with no body present, so it can be known
  // before a body is read.
  auto limit = [&](beast_http::verb m, const char* target) {
    return r.body_limit(HttpRequest{m, target, 11});
  };
  EXPECT_EQ(limit(beast_http::verb::post, "/api/repos"), 2097152u);
  // The factor of ten matches the limit passed for /upload in the table: 10 * 2097152 = 20971520
  // bytes. The query string plays no part in the lookup.
  EXPECT_EQ(limit(beast_http::verb::post, "/api/upload"), 10u * 2097152u);
  EXPECT_EQ(limit(beast_http::verb::post, "/api/upload?x=1"), 10u * 2097152u);
  EXPECT_EQ(limit(beast_http::verb::get, "/api/upload"), 2097152u);  // 405: the default
  EXPECT_EQ(limit(beast_http::verb::post, "/elsewhere"), 2097152u);
}

TEST(Router, RegisteringAMethodTwiceIsAProgrammingError) {
  Router r;
  r.api(beast_http::verb::get, "/x", echo("a"));
  // A duplicate is refused when the table is built, instead of one handler silently hiding the
  // other. The key is path and method together, so POST on the same path is still accepted.
  EXPECT_THROW(r.api(beast_http::verb::get, "/x", echo("b")), std::logic_error);
  EXPECT_NO_THROW(r.api(beast_http::verb::post, "/x", echo("c")));
}

}  // namespace
}  // namespace qm::http
