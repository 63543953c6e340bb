// The localhost guard's decisions on Host, Origin and Sec-Fetch-Site.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/localhost_guard.h"

namespace qm::http {
namespace {

namespace beast_http = boost::beast::http;

// The list passes through normalize_allowed_hosts first, as host_is_local is given names already
// in that form. The expected list shows the steps: spaces around a name are trimmed, letters are
// lowered and the empty entry is dropped, while "box:80" keeps its port.
TEST(HostIsLocal, LocalNamesAndAllowedHosts) {
  const std::vector<std::string> allowed =
      normalize_allowed_hosts({" Mac-Mini.Local ", "", "box:80"});
  // An assertion that stops the test, because the verdicts below depend on this exact list.
  ASSERT_EQ(allowed, (std::vector<std::string>{"mac-mini.local", "box:80"}));
  struct Case {
    std::string host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"localhost:8788", true},
      {"LOCALHOST", true},
      {"127.0.0.1:8788", true},
      {"[::1]:8788", true},
      {"[::1]", true},
      {"localhost/", true},
      {"localhost//", true},
      {" localhost ", true},
      {"mac-mini.local:8788", true},
      {"MAC-MINI.LOCAL", true},
      {"127.0.0.2:8788", false},
      {"0.0.0.0:8788", false},
      {"localhost.", false},
      {"", false},
      {"[::1", false},
      {"192.168.1.20:8788", false},
      {"box:80", false},
      {"box", false},
      {"evil.com", false},
      {"localhost.evil.com", false},
      {"[::2]:8788", false},
      {":8788", false},
      // Read strictly: whatever follows the host is a port or nothing.
      {"localhost:evil.com", false},
      {"localhost:80@evil.com", false},
      {"localhost@evil.com", false},
      {"[::1]evil.com", false},
      {"[::1]:80@evil.com", false},
      {"localhost:", false},
      {"localhost:123456", false},
      {"localhost:8788:1", false},
      {"localhost/evil", false},
      {"127.0.0.1:+80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_is_local(allowed, c.host), c.local) << c.host;
}

struct GuardCase {
  beast_http::verb method;
  std::string target;
  // A list of pairs and not a map, so that a case can send the same header twice in a chosen
  // order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string refusal;  // "" when the request passes
};

// Turns the guard's answer into one string that the table can compare: empty when the guard
// returns nothing and the request may go on, otherwise the body of the refusal. The properties
// shared by the refusals are checked here, so the cases need not repeat them.
std::string decide(const GuardCase& c) {
  // The 11 is Beast's notation for HTTP/1.1.
  HttpRequest req{c.method, c.target, 11};
  // insert adds a further field of the same name where set would replace the earlier one. The case
  // with two Host headers depends on this: with set, just the last would reach the guard.
  for (const auto& [k, v] : c.headers) req.insert(k, v);
  // The allowed list is empty here, so the built-in local names alone can pass; extra names are
  // covered by the HostIsLocal test.
  auto res = localhost_guard(std::vector<std::string>{}, req);
  if (!res) return "";
  EXPECT_EQ(res->result_int(), 403u);
  // Looked up with find, because operator[] gives an empty string for a missing field and could
  // not tell it from an empty one.
  EXPECT_EQ(res->find(beast_http::field::cache_control), res->end());
  EXPECT_EQ((*res)[beast_http::field::content_type], "application/json");
  return res->body();
}

TEST(LocalhostGuard, RefusesForeignHostsAndCrossSiteRequests) {
  using V = beast_http::verb;
  // Bodies are compared whole, so a change to the wording or to the key order in the guard's reply
  // has to be made here too. The two texts also tell which check refused the request.
  const std::string host =
      R"({"detail":"this server only answers requests addressed to localhost","kind":"forbidden"})";
  const std::string origin =
      R"({"detail":"requests from other sites are not accepted","kind":"forbidden"})";
  const std::vector<GuardCase> cases = {
      {V::get, "/api/health", {{"Host", "localhost:8788"}}, ""},
      {V::get, "/api/health", {}, ""},  // no Host header at all
      {V::get, "/api/health", {{"Host", "127.0.0.2:8788"}}, host},
      {V::get, "/", {{"Host", "evil.example"}}, host},
      {V::get, "/", {{"Host", "localhost"}, {"Host", "evil.example"}}, host},
      {V::get, "/api/health", {{"Host", "local\xC3\xA9host"}}, host},
      // Writes: the Origin must be local; ports do not matter.
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, origin},
      {V::put, "/x", {{"Host", "localhost"}, {"Origin", "http://evil.example"}}, origin},
      {V::patch, "/x", {{"Host", "localhost"}, {"Origin", "http://evil.example"}}, origin},
      {V::delete_, "/x", {{"Host", "localhost"}, {"Origin", "http://evil.example"}}, origin},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "null"}}, origin},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "http://localhost:5173"}}, ""},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "localhost:8788"}}, ""},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "http://[::1]:8788"}}, ""},
      {V::post, "/api/repos", {{"Host", "localhost"}}, ""},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "http://loc\x80lhost"}}, origin},
      {V::post,
       "/api/repos",
       {{"Host", "localhost"}, {"Origin", "http://localhost:80@evil.com"}},
       origin},
      {V::post,
       "/api/repos",
       {{"Host", "localhost"}, {"Origin", "http://localhost:evil.com"}},
       origin},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "ftp://localhost"}}, origin},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "file://localhost"}}, origin},
      {V::post, "/api/repos", {{"Host", "localhost"}, {"Origin", "HTTPS://LOCALHOST:8788"}}, ""},
      {V::post, "/api/repos", {{"Host", "localhost:80@evil.com"}}, host},
      {V::get, "/api/repos", {{"Host", "[::1]evil.com"}}, host},
      // An absolute-form target names the host; the Host field is checked too.
      {V::get, "http://localhost:8788/api/repos", {{"Host", "localhost"}}, ""},
      {V::get, "http://evil.example/api/repos", {{"Host", "localhost"}}, host},
      {V::get, "http://localhost/api/repos", {{"Host", "evil.example"}}, host},
      {V::get, "http://user@localhost/api/repos", {{"Host", "localhost"}}, host},
      {V::post,
       "http://localhost/api/repos",
       {{"Host", "localhost"}, {"Origin", "http://evil.example"}},
       origin},
      // Reads of the API and /ws are checked too; static reads are not.
      {V::get, "/api/repos", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, origin},
      {V::head, "/api/repos", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, origin},
      {V::get, "/api", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, origin},
      {V::get, "/", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, ""},
      {V::get, "/assets/app.js", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, ""},
      {V::get, "/apix", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, ""},
      {V::get, "/api/repos", {{"Host", "localhost"}, {"Origin", "http://localhost:8788"}}, ""},
      {V::get, "/api/repos", {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}, origin},
      {V::get, "/ws", {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}, origin},
      {V::get, "/api/repos", {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {V::get, "/api/repos", {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-site"}}, ""},
      {V::get, "/api/repos", {{"Host", "localhost"}, {"Sec-Fetch-Site", "none"}}, ""},
      {V::get, "/", {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}, ""},
      // An upgrade is checked on any path.
      {V::get,
       "/ws",
       {{"Host", "localhost"}, {"Upgrade", "websocket"}, {"Origin", "http://evil.example"}},
       origin},
      {V::get,
       "/other",
       {{"Host", "localhost"}, {"Upgrade", "websocket"}, {"Origin", "http://evil.example"}},
       origin},
      {V::get,
       "/ws",
       {{"Host", "localhost"}, {"Upgrade", "websocket"}, {"Origin", "http://localhost:8788"}},
       ""},
      {V::options, "/x", {{"Host", "localhost"}, {"Origin", "http://evil.example"}}, ""},
  };
  for (const auto& c : cases) {
    // Many cases share a method and target, so the failure message lists the headers as well to
    // identify the one that failed.
    std::string what = std::string(beast_http::to_string(c.method)) + " " + c.target;
    for (const auto& [k, v] : c.headers) what += " [" + k + ": " + v + "]";
    EXPECT_EQ(decide(c), c.refusal) << what;
  }
}

}  // namespace
}  // namespace qm::http
