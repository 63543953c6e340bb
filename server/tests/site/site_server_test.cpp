// The documents, static folders, front-end fallback and compression as a client
// sees them: a real HTTP server on 127.0.0.1 port 0, driven with curl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "api/site_routes.h"
#include "config/config.h"
#include "http/http_server.h"
#include "http/service.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "web/docs.h"
#include "web/http_date.h"

namespace qm::api {
namespace {

namespace asio = boost::asio;
using qm::testing::run_shell;
using qm::testing::shell_quote;
using qm::testing::TempDir;
using qm::testing::write_file;

constexpr std::int64_t kMtime = 1700000000;

std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

const std::string kIndex =
    "<!doctype html><html><head><title>Quillmere</title></head><body><div id=app></div>"
    "<script type=module src=/assets/app.js></script></body></html>";

// About 1.5 MB of rows: large enough to be compressed off the event loop.
std::string big_json() {
  std::string s = "[";
  for (int i = 0; i < 40000; ++i) {
    s += "{\"k\":\"add\",\"n\":" + std::to_string(i) + ",\"t\":\"value_" +
         std::to_string(i * 7919) + "\"},";
  }
  s += "0]";
  return s;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// A server with the site mounted, on a runtime of its own (so files are read on
// its blocking pool, as in the server), for the whole test suite.
class SiteServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_file(*dir_ / "web/index.html", kIndex);
    write_file(*dir_ / "web/favicon.ico", "icon-bytes");
    write_file(*dir_ / "web/assets/app.js", pattern(1000));
    write_file(*dir_ / "web/assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + pattern(2000));
    write_file(*dir_ / "web/assets/logo.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(500, ' ') + "</svg>");
    write_file(*dir_ / "web/guide/index.html", "<p>a folder's own index page</p>");
    write_file(*dir_ / "web/assets/big.json", big_json());
    write_file(*dir_ / "artifacts/4f1c.png", std::string("\x89PNG\r\n\x1a\n", 8) + pattern(100));
    write_file(*dir_ / "artifacts/4f1c.html", "<script>fetch('/api/repos')</script>");
    write_file(*dir_ / "artifacts/4f1c.json", big_json());
    struct utimbuf times {
      kMtime, kMtime
    };
    ::utime((*dir_ / "web/assets/app.js").c_str(), &times);

    Config config;
    config.static_dir = *dir_ / "web";
    config.artifacts_dir = *dir_ / "artifacts";
    http::Router router;
    site_routes(router, config);
    auto service = std::make_shared<http::Service>(std::move(router), std::vector<std::string>{});
    add_response_compression(*service);

    runtime_ = new runtime::Runtime(2);
    acceptor_ = new asio::ip::tcp::acceptor(
        runtime_->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    server_ = new http::HttpServer(service);
    forever_ = new asio::steady_timer(runtime_->io(), asio::steady_timer::time_point::max());
    served_ = new std::future<void>(asio::co_spawn(
        runtime_->io(), server_->serve(*acceptor_, wait_forever()), asio::use_future));
    runtime_->start();
  }

  static asio::awaitable<void> wait_forever() {
    boost::system::error_code ec;
    co_await forever_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  static void TearDownTestSuite() {
    // Serving ends once the last connection has: a connection still open when
    // the event loop goes would keep the server and itself alive for good.
    server_->stop();
    EXPECT_EQ(served_->wait_for(qm::testing::kPatience), std::future_status::ready);
    delete served_;
    runtime_->stop();
    delete server_;
    delete forever_;
    delete acceptor_;
    delete runtime_;
    delete dir_;
  }

  // One curl call; `args` go before the address. Dot segments are sent as written.
  // The time limit only ends a hung call: a loaded machine compresses the big
  // files slowly.
  static Reply curl(const std::string& args, const std::string& target) {
    const std::string headers = (*dir_ / "headers.txt").string();
    const std::string body = (*dir_ / "body.bin").string();
    std::filesystem::remove(headers);
    std::filesystem::remove(body);
    auto result = run_shell("curl -s --path-as-is --max-time 120 -D " + shell_quote(headers) +
                            " -o " + shell_quote(body) + " " + args + " " +
                            shell_quote("http://127.0.0.1:" + std::to_string(port_) + target));
    EXPECT_EQ(result.exit_code, 0) << result.out;
    Reply reply;
    std::istringstream in(qm::testing::read_file(headers));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
        reply.headers.clear();
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers[name] = value;
    }
    if (std::filesystem::exists(body)) reply.body = qm::testing::read_file(body);
    return reply;
  }

  static inline TempDir* dir_ = nullptr;
  static inline runtime::Runtime* runtime_ = nullptr;
  static inline asio::ip::tcp::acceptor* acceptor_ = nullptr;
  static inline asio::steady_timer* forever_ = nullptr;
  static inline http::HttpServer* server_ = nullptr;
  static inline std::future<void>* served_ = nullptr;
  static inline unsigned short port_ = 0;
};

constexpr const char* kYear = "public, max-age=31536000, immutable";

TEST_F(SiteServerTest, PagesAnswerTheIndexNeverCached) {
  for (const char* target : {"/", "/quillmere/b/agent/my-feature", "/quillmere/files/src/main.cpp",
                             "/api/no-such-endpoint", "/api/repos/"}) {
    Reply r = curl("", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, kIndex) << target;
    EXPECT_EQ(r.header("content-type"), "text/html") << target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << target;
  }
  Reply icon = curl("", "/favicon.ico");
  EXPECT_EQ(icon.body, "icon-bytes");
  EXPECT_EQ(icon.header("cache-control"), "no-store");

  Reply head = curl("-I", "/api/no-such-endpoint");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(kIndex.size()));
  EXPECT_EQ(head.header("cache-control"), "no-store");

  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    Reply refused = curl(std::string("-X ") + method, "/api/no-such-endpoint");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.header("allow"), "GET,HEAD") << method;
    EXPECT_EQ(refused.header("cache-control"), "no-store") << method;
  }
}

TEST_F(SiteServerTest, FoldersRedirectToTheirSlashedForm) {
  Reply r = curl("", "/guide");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/guide/");
  Reply followed = curl("-L", "/guide");
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "<p>a folder's own index page</p>");
}

TEST_F(SiteServerTest, AssetsAreImmutableAndEscapesFindNothing) {
  Reply js = curl("", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, pattern(1000));
  EXPECT_EQ(js.header("cache-control"), kYear);
  EXPECT_EQ(js.header("last-modified"), web::format_http_date(kMtime));

  for (const char* target :
       {"/assets/missing.js", "/assets/../index.html", "/assets/%2e%2e/index.html",
        "/assets/..%2Findex.html", "/assets/%2e%2e%2f%2e%2e%2fetc/passwd"}) {
    Reply miss = curl("", target);
    EXPECT_EQ(miss.status, 404) << target;
    EXPECT_TRUE(miss.body.empty()) << target;
    // A later build may bring the file: a miss is never kept.
    EXPECT_EQ(miss.header("cache-control"), "no-store") << target;
  }
}

// A client may send the whole address as the request target, as it would to a
// proxy. The router reads such a target by its path, and so must the files behind it.
TEST_F(SiteServerTest, AnAbsoluteFormTargetIsAnsweredAsItsPath) {
  const std::string origin = "http://localhost:" + std::to_string(port_);
  Reply js = curl("--request-target " + shell_quote(origin + "/assets/app.js"), "/");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  EXPECT_EQ(js.header("cache-control"), kYear);
  EXPECT_EQ(js.body, pattern(1000));

  for (const char* path : {"/assets/logo.svg", "/assets/missing.js", "/assets/../index.html",
                           "/workstream-files/4f1c.html", "/favicon.ico", "/guide", "/guide/",
                           "/guide?tab=2", "/quillmere/b/agent/my-feature"}) {
    const Reply plain = curl("", path);
    const Reply absolute = curl("--request-target " + shell_quote(origin + path), "/");
    EXPECT_EQ(absolute.status, plain.status) << path;
    for (const char* name : {"content-type", "cache-control", "location", "content-length",
                             "content-security-policy"}) {
      EXPECT_EQ(absolute.header(name), plain.header(name)) << path << " " << name;
    }
    EXPECT_EQ(absolute.body, plain.body) << path;
  }
}

TEST_F(SiteServerTest, RangesAndConditions) {
  Reply part = curl("-H 'accept-encoding: gzip, br' -r 0-99", "/assets/app.js");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, pattern(100));
  EXPECT_EQ(part.header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(part.header("content-encoding"), "<none>");

  EXPECT_EQ(curl("-r 0-9,20-29", "/assets/app.js").status, 416);
  EXPECT_EQ(curl("-r 5000-", "/assets/app.js").status, 416);

  const std::string at = web::format_http_date(kMtime);
  const std::string before = web::format_http_date(kMtime - 3600);
  EXPECT_EQ(curl("-H " + shell_quote("if-modified-since: " + at), "/assets/app.js").status, 304);
  EXPECT_EQ(curl("-H " + shell_quote("if-modified-since: " + before), "/assets/app.js").status,
            200);
  EXPECT_EQ(curl("-H " + shell_quote("if-unmodified-since: " + before), "/assets/app.js").status,
            412);
  EXPECT_EQ(curl("-H " + shell_quote("if-unmodified-since: " + at), "/assets/app.js").status, 200);
}

TEST_F(SiteServerTest, CompressionFollowsAcceptEncoding) {
  for (const char* coding : {"br", "gzip", "deflate"}) {
    // curl decodes what it asked for with --compressed; ask for one coding only.
    Reply r =
        curl(std::string("--compressed -H 'accept-encoding: ") + coding + "'", "/assets/app.js");
    EXPECT_EQ(r.status, 200) << coding;
    EXPECT_EQ(r.header("content-encoding"), coding) << coding;
    EXPECT_EQ(r.header("vary"), "accept-encoding") << coding;
    EXPECT_EQ(r.header("accept-ranges"), "<none>") << coding;
    // A front-end file's kept compressed form has a length.
    EXPECT_NE(r.header("content-length"), "<none>") << coding;
    EXPECT_EQ(r.header("transfer-encoding"), "<none>") << coding;
    EXPECT_EQ(r.body, pattern(1000)) << coding;
  }
  for (const char* target : {"/assets/big.json", "/workstream-files/4f1c.json"}) {
    for (const char* coding : {"br", "gzip"}) {
      Reply big = curl(std::string("--compressed -H 'accept-encoding: ") + coding + "'", target);
      EXPECT_EQ(big.header("content-encoding"), coding) << target;
      EXPECT_EQ(big.body, big_json()) << target << " " << coding;
    }
  }
  // An upload is compressed as it is sent: its encoded length is not known
  // beforehand, so it goes in chunks.
  Reply upload = curl("--compressed -H 'accept-encoding: br'", "/workstream-files/4f1c.json");
  EXPECT_EQ(upload.header("content-length"), "<none>");
  EXPECT_EQ(upload.header("transfer-encoding"), "chunked");

  Reply preferred = curl("-H 'accept-encoding: gzip;q=0.5, br;q=0.9, deflate;q=0.1'", "/");
  EXPECT_EQ(preferred.header("content-encoding"), "br");
  Reply none = curl("-H 'accept-encoding: identity'", "/");
  EXPECT_EQ(none.header("content-encoding"), "<none>");
  EXPECT_EQ(none.header("vary"), "accept-encoding");
  EXPECT_EQ(none.body, kIndex);

  Reply png = curl("-H 'accept-encoding: gzip'", "/assets/logo.png");
  EXPECT_EQ(png.header("content-encoding"), "<none>");
  EXPECT_EQ(png.header("vary"), "<none>");
  Reply svg = curl("--compressed -H 'accept-encoding: gzip'", "/assets/logo.svg");
  EXPECT_EQ(svg.header("content-encoding"), "gzip");

  Reply tiny = curl("-H 'accept-encoding: gzip'", "/favicon.ico");  // 10 bytes
  EXPECT_EQ(tiny.header("content-encoding"), "<none>");
  EXPECT_EQ(tiny.body, "icon-bytes");
}

TEST_F(SiteServerTest, DocumentsAreMarkdownAndNeverCached) {
  for (auto [target, text] : {std::pair{"/api/docs/agents", web::docs::agents_text()},
                              std::pair{"/api/docs/guide", web::docs::guide_text()}}) {
    Reply r = curl("--compressed", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("content-type"), "text/markdown; charset=utf-8") << target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << target;
    EXPECT_NE(r.header("content-encoding"), "<none>") << target;
    EXPECT_EQ(r.body, text) << target;
  }
  const std::string agents = curl("", "/api/docs/agents").body;
  EXPECT_EQ(agents.substr(0, agents.find('\n')), "# Quillmere — instructions for agents");

  Reply head = curl("-I", "/api/docs/guide");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_EQ(head.header("content-length"), std::to_string(web::docs::guide_text().size()));

  EXPECT_EQ(curl("-X POST", "/api/docs/guide").status, 405);
}

// HEAD answers with the framing headers its GET would have, compressed or not,
// whether the body is a kept form, a file compressed as it is sent, or text.
TEST_F(SiteServerTest, HeadIsFramedLikeItsGet) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/docs/guide", "br"},
      {"/api/docs/guide", ""},
      {"/assets/app.js", "gzip"},
      {"/assets/app.js", ""},
      {"/workstream-files/4f1c.json", "br"},
      {"/workstream-files/4f1c.json", ""},
      {"/assets/app.js", "gzip;q=0"},
  };
  for (const auto& [target, coding] : cases) {
    const std::string accept = *coding ? std::string("-H 'accept-encoding: ") + coding + "' " : "";
    const Reply get = curl(accept, target);
    const Reply head = curl(accept + "-I", target);
    const std::string name = std::string(target) + " " + coding;
    EXPECT_EQ(head.status, get.status) << name;
    for (const char* field :
         {"content-length", "transfer-encoding", "content-encoding", "vary", "content-type"}) {
      EXPECT_EQ(head.header(field), get.header(field)) << name << " " << field;
    }
  }
}

// Targets that are not plain paths, sent as they are: a redirect, if any, names
// a path of this server and never "//", which a browser reads as another host.
TEST_F(SiteServerTest, OddTargetsNeverRedirectToAnotherHost) {
  for (const char* target : {"?x", "#", ".", "/.", "/.?x", "//.", "//?x", "/assets?x", "/assets#",
                             "/guide#top", "/guide?#"}) {
    const Reply r = curl("--request-target " + shell_quote(target), "/");
    if (r.status / 100 != 3) continue;
    const std::string location = r.header("location");
    EXPECT_EQ(location.substr(0, 1), "/") << target << " -> " << location;
    EXPECT_NE(location.substr(0, 2), "//") << target << " -> " << location;
  }
}

// A body over the limit is refused before any file route runs; the refusal is
// never kept, under "/api" (where no route matched) or elsewhere.
TEST_F(SiteServerTest, AnOversizeBodyToAFileRouteIsRefusedAndNeverKept) {
  const std::string body = (*dir_ / "oversize.bin").string();
  write_file(body, std::string(2097153, 'x'));
  for (const char* target : {"/api/no-such-endpoint", "/assets/app.js", "/some/page"}) {
    const Reply r = curl(
        "-X POST -H 'content-type: application/json' --data-binary @" + shell_quote(body), target);
    EXPECT_EQ(r.status, 413) << target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << target;
  }
}

std::optional<long> peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Downloads of a file far larger than the memory this check allows, as it is and
// compressed as it is sent: the server holds a chunk of it at a time, never the
// file (a sparse file: no disk space needed). The peak resident size of this
// process, the server's, is reset first.
TEST_F(SiteServerTest, ALargeDownloadHoldsAChunkNotTheFile) {
  constexpr std::uint64_t kSize = 512ull << 20;
  constexpr long kAllowedGrowthKib = 48 * 1024;
  const auto file = *dir_ / "web/assets/huge.bin";
  { std::ofstream out(file, std::ios::binary); }
  std::filesystem::resize_file(file, kSize);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const std::optional<long> before = peak_rss_kib();
  ASSERT_TRUE(before.has_value());
  for (const char* accept : {"identity", "gzip", "br"}) {
    const std::string out = (*dir_ / "download.bin").string();
    auto result =
        run_shell("curl -s --max-time 120 -H 'accept-encoding: " + std::string(accept) +
                  "' -o /dev/null -w '%{size_download} %{http_code}' " +
                  shell_quote("http://127.0.0.1:" + std::to_string(port_) + "/assets/huge.bin"));
    EXPECT_EQ(result.exit_code, 0) << accept;
    if (std::string(accept) == "identity") {
      EXPECT_EQ(result.out, std::to_string(kSize) + " 200") << accept;
    } else {
      EXPECT_TRUE(result.out.ends_with(" 200")) << accept << ": " << result.out;
    }
    const long growth = *peak_rss_kib() - *before;
    EXPECT_LT(growth, kAllowedGrowthKib) << accept << ": peak grew by " << growth << " KiB";
  }
  std::filesystem::remove(file);
}

TEST_F(SiteServerTest, WorkstreamFiles) {
  Reply png = curl("", "/workstream-files/4f1c.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_EQ(png.header("cache-control"), kYear);
  EXPECT_EQ(png.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(png.header("content-security-policy"), "<none>");

  Reply html = curl("", "/workstream-files/4f1c.html");
  EXPECT_EQ(html.header("content-type"), "text/html");
  EXPECT_EQ(html.header("content-security-policy"), "sandbox");

  Reply miss = curl("", "/workstream-files/nothing.png");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.header("cache-control"), "no-store");
  EXPECT_EQ(miss.header("x-content-type-options"), "nosniff");
}

}  // namespace
}  // namespace qm::api
