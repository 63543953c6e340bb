/*
 * Sends requests to StaticSite and checks the status, headers and body of its replies. A target is
 * first claimed by one of three mounts, and the mount decides what a miss means: the front end
 * falls back to its index page, while assets and workstream files answer 404. The fixture lays out
 * real folders, links and files in a temporary folder, and shares the compression cache with the
 * site so that tests can count what was compressed. Larger files are answered with a stream that
 * is pulled piece by piece, so most bodies are read through collect_body. The last tests build
 * their own sites for missing or relative folders, pipes and unreadable files.
 */
#include "web/static_site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "web/compression.h"
#include "web/http_date.h"
#include "web/response_header.h"

namespace qm::web {
using http::HttpRequest;
using http::HttpResponse;
using http::collect_body;
namespace {

namespace beast_http = boost::beast::http;
using qm::testing::TempDir;
using qm::testing::write_file;

constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Byte i is the letter i % 26, so a slice shows where it was taken from: the last ten of 1000
// bytes start at 990, and 990 % 26 = 2 gives "c". A shorter pattern is also the start of a longer
// one, which lets pattern(100) stand for the first 100 bytes of pattern(1000).
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Sets both access and modification time. A failed ASSERT returns from this helper only; the
// caller goes on, with the failure recorded.
void set_mtime(const std::filesystem::path& p) {
  struct utimbuf times {
    kMtime, kMtime
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Builds an HTTP/1.1 request, which Beast writes as version 11. Fields are stored with set(), so a
// name given twice keeps its last value.
HttpRequest request(beast_http::verb method, std::string target,
                    std::initializer_list<std::pair<beast_http::field, std::string>> headers = {}) {
  HttpRequest req{method, target, 11};
  for (const auto& [name, value] : headers) req.set(name, value);
  return req;
}

using testing::header;

// A web folder as the front-end build leaves it, an artifacts folder with a few
// uploads, and a file beside both that no request may reach.
class StaticSiteTest : public ::testing::Test {
 protected:
  // The site is made in the initializer list, before a single file is written, so it must look at
  // the disk when it serves and not when it is built.
  StaticSiteTest()
      : cache_(std::make_shared<CompressedFileCache>()),
        site_(dir_ / "web", dir_ / "artifacts", cache_) {
    write_file(dir_ / "web/index.html", "<!doctype html><title>front end</title>");
    write_file(dir_ / "web/favicon.ico", "icon-bytes");
    write_file(dir_ / "web/assets/app.js", pattern(1000));
    write_file(dir_ / "web/assets/app.css", "body{}");
    write_file(dir_ / "web/guide/index.html", "<p>folder index</p>");
    std::filesystem::create_directories(dir_ / "web/empty");
    write_file(dir_ / "secret.txt", "outside");
    // The link itself lies inside the assets folder and only its target is outside, so a check of
    // the requested path alone would let it through.
    std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "web/assets/leak.txt");
    write_file(dir_ / "artifacts/0123abcd.png", std::string("\x89PNG....", 8) + pattern(100));
    write_file(dir_ / "artifacts/0123abcd.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    write_file(dir_ / "artifacts/0123abcd.html", "<script>fetch('/api/repos')</script>");
    write_file(dir_ / "artifacts/0123abcd", "no extension");
    // Has to follow the write of app.js, which sets the time to now. The tests of Last-Modified,
    // If-Range and the date conditions compare against this fixed time.
    set_mtime(dir_ / "web/assets/app.js");
  }

  // Members are built in the order they are declared, and both the cache and the site are used in
  // building or are built from what stands above them, so this order must stay.
  TempDir dir_;
  // Held here as well as by the site, so a test can read made() after its requests.
  std::shared_ptr<CompressedFileCache> cache_;
  StaticSite site_;
};

TEST_F(StaticSiteTest, MountsClaimTheirPathAndEverythingBelow) {
  using M = StaticSite::Mount;
  // A mount ends at a segment boundary: "/assets" and "/assets/" belong to it, while "/assets-old"
  // and "/workstream-filesx" only share its letters and go to the front end. The query plays no
  // part in the choice.
  const std::pair<const char*, M> cases[] = {
      {"/assets", M::Assets},
      {"/assets/", M::Assets},
      {"/assets/app.js?v=3", M::Assets},
      {"/assets-old/app.js", M::FrontEnd},
      {"/workstream-files/x.png", M::WorkstreamFiles},
      {"/workstream-files", M::WorkstreamFiles},
      {"/workstream-filesx", M::FrontEnd},
      {"/", M::FrontEnd},
      {"/api/no-such-endpoint", M::FrontEnd},
      {"/repo/b/feature/x", M::FrontEnd},
      // An absolute-form target is claimed by its path.
      {"http://localhost:8788/assets/app.js", M::Assets},
      {"http://localhost:8788/workstream-files/x.png?v=1", M::WorkstreamFiles},
      {"http://localhost:8788", M::FrontEnd},
  };
  for (const auto& [target, mount] : cases) {
    EXPECT_EQ(StaticSite::mount_for(target), mount) << target;
  }
}

// The index comes with status 200 and not as an error, so a page address made by the front end
// itself loads when it is opened directly. An unknown path under /api is treated like any other
// page here.
TEST_F(StaticSiteTest, FrontEndAnswersFilesElseTheIndexNeverCached) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/", "<!doctype html><title>front end</title>", "text/html"},
      {"/index.html", "<!doctype html><title>front end</title>", "text/html"},
      {"/quillmere/b/agent/my-feature@abc123?f=src%2Fmain.rs",
       "<!doctype html><title>front end</title>", "text/html"},
      {"/api/no-such-endpoint", "<!doctype html><title>front end</title>", "text/html"},
      {"/favicon.ico", "icon-bytes", "image/x-icon"},
      {"/guide/", "<p>folder index</p>", "text/html"},
      // A folder without index.html, a path through a file, an escape: the index.
      {"/empty/", "<!doctype html><title>front end</title>", "text/html"},
      {"/favicon.ico/x", "<!doctype html><title>front end</title>", "text/html"},
      {"/../secret.txt", "<!doctype html><title>front end</title>", "text/html"},
      {"/%2e%2e/secret.txt", "<!doctype html><title>front end</title>", "text/html"},
  };
  for (const auto& c : cases) {
    HttpResponse res = site_.serve(request(beast_http::verb::get, c.target));
    EXPECT_EQ(res.result(), beast_http::status::ok) << c.target;
    EXPECT_EQ(collect_body(res), c.body) << c.target;
    EXPECT_EQ(header(res, beast_http::field::content_type), c.type) << c.target;
    EXPECT_EQ(header(res, beast_http::field::cache_control), "no-store") << c.target;
  }
}

TEST_F(StaticSiteTest, FolderWithoutSlashRedirects) {
  // The slash goes in before the query, giving /guide/?tab=2. Without the slash a browser would
  // resolve the page's relative links against the parent folder.
  HttpResponse res = site_.serve(request(beast_http::verb::get, "/guide?tab=2"));
  EXPECT_EQ(res.result(), beast_http::status::temporary_redirect);
  EXPECT_EQ(header(res, beast_http::field::location), "/guide/?tab=2");
  EXPECT_EQ(header(res, beast_http::field::cache_control), "no-store");

  // A folder named like a host must not turn the redirect into one to that host.
  std::filesystem::create_directories(dir_ / "web/evil.example");
  // A Location that starts with two slashes is read by clients as a host name followed by a path,
  // so however many slashes the request starts with, the reply must have one.
  for (const char* target : {"//evil.example", "///evil.example"}) {
    HttpResponse hostlike = site_.serve(request(beast_http::verb::get, target));
    EXPECT_EQ(hostlike.result(), beast_http::status::temporary_redirect) << target;
    EXPECT_EQ(header(hostlike, beast_http::field::location), "/evil.example/") << target;
  }

  HttpResponse assets = site_.serve(request(beast_http::verb::get, "/assets"));
  EXPECT_EQ(assets.result(), beast_http::status::temporary_redirect);
  EXPECT_EQ(header(assets, beast_http::field::location), "/assets/");
  // A folder may hold a file of its name after the next build: not kept.
  EXPECT_EQ(header(assets, beast_http::field::cache_control), "no-store");
}

TEST_F(StaticSiteTest, FrontEndRefusesMethodsOtherThanGetAndHead) {
  // The path matches no file, so the refusal must come before the fallback to the index; otherwise
  // a POST to a mistyped endpoint would look like a success.
  for (auto method : {beast_http::verb::post, beast_http::verb::put, beast_http::verb::delete_, beast_http::verb::patch}) {
    HttpResponse res = site_.serve(request(method, "/api/no-such-endpoint"));
    EXPECT_EQ(res.result(), beast_http::status::method_not_allowed);
    EXPECT_EQ(header(res, beast_http::field::allow), "GET,HEAD");
    EXPECT_EQ(header(res, beast_http::field::cache_control), "no-store");
    EXPECT_TRUE(res.body().empty());
  }
  HttpResponse head = site_.serve(request(beast_http::verb::head, "/api/no-such-endpoint"));
  EXPECT_EQ(head.result(), beast_http::status::ok);
  EXPECT_TRUE(head.body().empty());
  // The length of the index that GET would send: 15 bytes of doctype, 7 and 8 of title tags and 9
  // of text make 39.
  EXPECT_EQ(header(head, beast_http::field::content_length), "39");
  EXPECT_EQ(header(head, beast_http::field::cache_control), "no-store");
}

TEST_F(StaticSiteTest, AssetsAreCachedForAYearAndNeverFallBack) {
  HttpResponse res = site_.serve(request(beast_http::verb::get, "/assets/app.js"));
  EXPECT_EQ(res.result(), beast_http::status::ok);
  EXPECT_EQ(collect_body(res), pattern(1000));
  EXPECT_EQ(header(res, beast_http::field::content_type), "text/javascript");
  EXPECT_EQ(header(res, beast_http::field::content_length), "1000");
  EXPECT_EQ(header(res, beast_http::field::last_modified), format_http_date(kMtime));
  // 31536000 seconds are 365 days of 86400. The value is spelled out here, which pins the text
  // that later tests compare through kImmutable.
  EXPECT_EQ(header(res, beast_http::field::cache_control), "public, max-age=31536000, immutable");

  // One segment of 256 + 3 = 259 bytes, more than the 255 that common file systems allow.
  const std::string long_name = "/assets/" + std::string(256, 'a') + ".js";
  std::string long_path = "/assets";
  // Each segment of 200 bytes is allowed by itself, but 7 + 40 * 201 = 8047 bytes go past the 4096
  // that Linux allows for a whole path.
  for (int i = 0; i < 40; ++i) long_path += "/" + std::string(200, 'b');
  // Missing files, escapes of every spelling, a link that points out of the
  // folder and names too long for any file: 404, never the index file, and never
  // kept, as a later build may bring the file.
  for (const char* target :
       {"/assets/missing.js", "/assets/../index.html", "/assets/%2e%2e/index.html",
        "/assets/..%2findex.html", "/assets/%2E%2E%2Findex.html", "/assets/leak.txt",
        "/assets/app.js/", "/assets/app.js%00.css", long_name.c_str(), long_path.c_str()}) {
    // "app.js%00.css" decodes to a name with a zero byte in it. A system call would stop reading
    // there and open app.js, so the 404 shows that the name is not cut short. "app.js/" asks for a
    // folder and must not give the file either.
    HttpResponse miss = site_.serve(request(beast_http::verb::get, target));
    EXPECT_EQ(miss.result(), beast_http::status::not_found) << target;
    EXPECT_TRUE(miss.body().empty()) << target;
    EXPECT_EQ(header(miss, beast_http::field::cache_control), "no-store") << target;
  }
  // Percent-encoded names that stay inside are fine.
  EXPECT_EQ(site_.serve(request(beast_http::verb::get, "/assets/app%2Ejs")).result(), beast_http::status::ok);

  HttpResponse post = site_.serve(request(beast_http::verb::post, "/assets/app.js"));
  EXPECT_EQ(post.result(), beast_http::status::method_not_allowed);
  EXPECT_EQ(header(post, beast_http::field::allow), "GET,HEAD");
  EXPECT_EQ(header(post, beast_http::field::cache_control), "no-store");
}

TEST_F(StaticSiteTest, AFolderIndexThatLinksOutOfTheFolderIsNotServed) {
  // Writing this file brings the folder into being, which create_symlink needs.
  write_file(dir_ / "artifacts/pages/.keep", "");
  std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "artifacts/pages/index.html");
  HttpResponse res = site_.serve(request(beast_http::verb::get, "/workstream-files/pages/"));
  EXPECT_EQ(res.result(), beast_http::status::not_found);
  EXPECT_EQ(res.body().find("outside"), std::string::npos);

  // A link to an index inside the folder is still followed.
  std::filesystem::create_directories(dir_ / "web/linked");
  // What counts is where a link ends, not that it is a link: this one resolves to
  // web/guide/index.html, still below the web folder.
  std::filesystem::create_symlink(dir_ / "web/guide/index.html", dir_ / "web/linked/index.html");
  HttpResponse inside = site_.serve(request(beast_http::verb::get, "/linked/"));
  EXPECT_EQ(inside.result(), beast_http::status::ok);
  EXPECT_EQ(collect_body(inside), "<p>folder index</p>");
}

TEST_F(StaticSiteTest, SingleRangesOnlyAndOnlyForTheCurrentFile) {
  // Both ends of a range are included, so 0-99 is 100 bytes.
  HttpResponse res =
      site_.serve(request(beast_http::verb::get, "/assets/app.js", {{beast_http::field::range, "bytes=0-99"}}));
  EXPECT_EQ(res.result(), beast_http::status::partial_content);
  EXPECT_EQ(collect_body(res), pattern(100));
  EXPECT_EQ(header(res, beast_http::field::content_length), "100");
  EXPECT_EQ(header(res, beast_http::field::content_range), "bytes 0-99/1000");

  HttpResponse tail =
      site_.serve(request(beast_http::verb::get, "/assets/app.js", {{beast_http::field::range, "bytes=-10"}}));
  // A range without a start counts from the end: the last 10 of 1000 bytes begin at offset 990.
  EXPECT_EQ(tail.result(), beast_http::status::partial_content);
  EXPECT_EQ(collect_body(tail), pattern(1000).substr(990));

  // A list of ranges is refused as a whole, not answered in parts. The last byte has offset 999,
  // so a range from 1000 is already past the end by one. The refusal still names the full size,
  // from which a client can form a valid range.
  for (const char* bad : {"bytes=0-9,20-29", "bytes=1000-", "bytes=5000-6000"}) {
    HttpResponse refused =
        site_.serve(request(beast_http::verb::get, "/assets/app.js", {{beast_http::field::range, bad}}));
    EXPECT_EQ(refused.result(), beast_http::status::range_not_satisfiable) << bad;
    EXPECT_EQ(header(refused, beast_http::field::content_range), "bytes */1000") << bad;
    EXPECT_TRUE(refused.body().empty());
    EXPECT_EQ(header(refused, beast_http::field::cache_control), "no-store") << bad;
  }

  // If-Range with the file's own date honours the range; any other value gets the
  // whole file.
  HttpResponse same = site_.serve(request(
      beast_http::verb::get, "/assets/app.js",
      {{beast_http::field::range, "bytes=0-9"}, {beast_http::field::if_range, format_http_date(kMtime)}}));
  EXPECT_EQ(same.result(), beast_http::status::partial_content);
  // A date even one second earlier stands for another version of the file. Sending a part then
  // would let the client join new bytes to old ones.
  for (const std::string& other : {format_http_date(kMtime - 1), std::string("\"etag\"")}) {
    HttpResponse stale =
        site_.serve(request(beast_http::verb::get, "/assets/app.js",
                            {{beast_http::field::range, "bytes=0-9"}, {beast_http::field::if_range, other}}));
    EXPECT_EQ(stale.result(), beast_http::status::ok) << other;
    EXPECT_EQ(collect_body(stale).size(), 1000u);
  }

  // HEAD describes the reply GET would give, so the range shapes its status and length too: 100,
  // not 1000.
  HttpResponse head = site_.serve(
      request(beast_http::verb::head, "/assets/app.js", {{beast_http::field::range, "bytes=0-99"}}));
  EXPECT_EQ(head.result(), beast_http::status::partial_content);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(header(head, beast_http::field::content_length), "100");
}

TEST_F(StaticSiteTest, ConditionsByModificationTime) {
  struct Case {
    beast_http::field field;
    std::int64_t date;
    beast_http::status status;
  };
  // If-Modified-Since gives 304 when the file is no newer than the date, so an equal date and one
  // 60 seconds later both match, and one second earlier does not. If-Unmodified-Since is the
  // reverse: an equal date passes, and a date one second before the file's time fails with 412.
  const Case cases[] = {
      {beast_http::field::if_modified_since, kMtime, beast_http::status::not_modified},
      {beast_http::field::if_modified_since, kMtime + 60, beast_http::status::not_modified},
      {beast_http::field::if_modified_since, kMtime - 1, beast_http::status::ok},
      {beast_http::field::if_unmodified_since, kMtime, beast_http::status::ok},
      {beast_http::field::if_unmodified_since, kMtime - 1, beast_http::status::precondition_failed},
  };
  for (const auto& c : cases) {
    HttpResponse res = site_.serve(
        request(beast_http::verb::get, "/assets/app.js", {{c.field, format_http_date(c.date)}}));
    EXPECT_EQ(res.result(), c.status) << c.date;
    if (c.status != beast_http::status::ok) {
      EXPECT_TRUE(res.body().empty());
    }
    // A "not modified" renews the client's copy; a failed condition is no file.
    EXPECT_EQ(header(res, beast_http::field::cache_control),
              c.status == beast_http::status::precondition_failed ? "no-store" : kImmutable)
        << c.date;
  }
  // An unreadable date is ignored.
  EXPECT_EQ(site_
                .serve(request(beast_http::verb::get, "/assets/app.js",
                               {{beast_http::field::if_unmodified_since, "soon"}}))
                .result(),
            beast_http::status::ok);
  // The front-end's index is conditional too, and keeps "no-store".
  HttpResponse index =
      site_.serve(request(beast_http::verb::get, "/some/page",
                          {{beast_http::field::if_modified_since, format_http_date(4102444799)}}));
  // The index has the time at which the fixture wrote it, not kMtime, so the request carries the
  // last second of 2099, which is sure to be later.
  EXPECT_EQ(index.result(), beast_http::status::not_modified);
  EXPECT_EQ(header(index, beast_http::field::cache_control), "no-store");
}

TEST_F(StaticSiteTest, WorkstreamFilesAreNeverSniffedAndScriptIsSandboxed) {
  struct Case {
    const char* target;
    const char* type;
    // True for types that can carry script. A bare "sandbox" policy stops scripts and gives the
    // document an origin of its own, so the uploaded page that fetches /api/repos cannot act as
    // part of the front end that shares its host.
    bool sandboxed;
  };
  const Case cases[] = {
      {"/workstream-files/0123abcd.png", "image/png", false},
      {"/workstream-files/0123abcd.svg", "image/svg+xml", true},
      {"/workstream-files/0123abcd.html", "text/html", true},
      {"/workstream-files/0123abcd", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    HttpResponse res = site_.serve(request(beast_http::verb::get, c.target));
    EXPECT_EQ(res.result(), beast_http::status::ok) << c.target;
    EXPECT_EQ(header(res, beast_http::field::content_type), c.type) << c.target;
    EXPECT_EQ(header(res, beast_http::field::cache_control), std::string(kImmutable)) << c.target;
    EXPECT_EQ(header(res, "x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(header(res, "content-security-policy"), c.sandboxed ? "sandbox" : "<none>")
        << c.target;
  }
  for (const char* target : {"/workstream-files/missing.png", "/workstream-files/../web/index.html",
                             "/workstream-files/%2e%2e%2fsecret.txt"}) {
    // The second target starts with this mount's prefix and stays with it, so it gets 404 and not
    // the front end's index. Misses carry "nosniff" as well, which means the header belongs to the
    // mount and not to the file found.
    HttpResponse miss = site_.serve(request(beast_http::verb::get, target));
    EXPECT_EQ(miss.result(), beast_http::status::not_found) << target;
    EXPECT_EQ(header(miss, beast_http::field::cache_control), "no-store") << target;
    EXPECT_EQ(header(miss, "x-content-type-options"), "nosniff") << target;
  }
}

// The upload folder is flat: only one segment naming a regular file is served.
// Folders (with or without an index), files below them, dot-names (an upload
// still being written is ".<hex>.tmp") and the mount itself are all 404, with
// the mount's headers.
TEST_F(StaticSiteTest, WorkstreamFilesServeOnlyOneSegmentNamingARegularFile) {
  // These files really exist, so a 404 for them comes from the rule on names and not from an empty
  // disk.
  write_file(dir_ / "artifacts/pages/index.html", "<p>index</p>");
  write_file(dir_ / "artifacts/pages/inner.png", "inner");
  write_file(dir_ / "artifacts/.0123abcd.tmp", "half written");
  write_file(dir_ / "artifacts/.hidden", "dot");
  // The encoded spellings show that the rule applies to the decoded name: %2F makes two segments
  // of one, and %2E makes a leading dot.
  for (const char* target :
       {"/workstream-files", "/workstream-files/", "/workstream-files/pages",
        "/workstream-files/pages/", "/workstream-files/pages/index.html",
        "/workstream-files/pages/inner.png", "/workstream-files/pages%2Finner.png",
        "/workstream-files/.0123abcd.tmp", "/workstream-files/%2E0123abcd.tmp",
        "/workstream-files/.hidden", "/workstream-files/0123abcd.png/"}) {
    for (beast_http::verb method : {beast_http::verb::get, beast_http::verb::head}) {
      HttpResponse res = site_.serve(request(method, target));
      EXPECT_EQ(res.result(), beast_http::status::not_found) << target;
      EXPECT_EQ(header(res, "x-content-type-options"), "nosniff") << target;
      EXPECT_EQ(header(res, beast_http::field::cache_control), "no-store") << target;
    }
  }
  // The stored name itself, percent-encoded or not.
  EXPECT_EQ(site_.serve(request(beast_http::verb::get, "/workstream-files/0123abcd%2Epng")).result(),
            beast_http::status::ok);
  EXPECT_EQ(site_.serve(request(beast_http::verb::head, "/workstream-files/0123abcd.png")).result(),
            beast_http::status::ok);
}

// The same system error ends differently by mount: the front end treats a 300-byte name as one
// more page address and sends the index, while the upload mount answers 404 for 256 bytes, one
// more than a name may have. Neither may turn into a server error.
TEST_F(StaticSiteTest, ANameTooLongForAFileIsNoFile) {
  HttpResponse page = site_.serve(request(beast_http::verb::get, "/" + std::string(300, 'p')));
  EXPECT_EQ(page.result(), beast_http::status::ok);
  EXPECT_EQ(collect_body(page), "<!doctype html><title>front end</title>");
  HttpResponse upload =
      site_.serve(request(beast_http::verb::get, "/workstream-files/" + std::string(256, 'u')));
  EXPECT_EQ(upload.result(), beast_http::status::not_found);
  EXPECT_EQ(header(upload, beast_http::field::cache_control), "no-store");
}

// A front-end file is compressed once, at the highest level, and the kept form
// answers every later request for that coding; the reply then has a length.
TEST_F(StaticSiteTest, FrontEndFilesAreCompressedOnceAndKept) {
  const std::string js = pattern(1000);
  struct Step {
    const char* accept;
    ContentCoding coding;
    // The cache's count of compressed forms once this step is done, summed over all steps so far.
    std::size_t made_after;
  };
  // Each new coding adds one to the count. The second row offers three codings and gets Brotli
  // again, so the count stays at 1; the last row repeats gzip after deflate and stays at 3, which
  // shows that a new coding does not push out an earlier one.
  const Step steps[] = {
      {"br", ContentCoding::Brotli, 1}, {"gzip, deflate, br", ContentCoding::Brotli, 1},
      {"gzip", ContentCoding::Gzip, 2}, {"deflate", ContentCoding::Deflate, 3},
      {"gzip", ContentCoding::Gzip, 3},
  };
  for (const auto& step : steps) {
    // GET comes first and HEAD second, with the same count expected after both, so HEAD must find
    // the form that GET left behind and announce its exact length.
    for (beast_http::verb method : {beast_http::verb::get, beast_http::verb::head}) {
      HttpResponse res = site_.serve(
          request(method, "/assets/app.js", {{beast_http::field::accept_encoding, step.accept}}));
      // The expected bytes are made anew at the same level; another level could give other bytes
      // and another length.
      const std::string form = compress(step.coding, js, kStaticLevel);
      EXPECT_EQ(res.result(), beast_http::status::ok) << step.accept;
      EXPECT_EQ(header(res, beast_http::field::content_encoding), coding_name(step.coding))
          << step.accept;
      // Tells caches on the way that the reply depends on the request's Accept-Encoding, so that a
      // Brotli body is not handed to a client that asked for gzip.
      EXPECT_EQ(header(res, beast_http::field::vary), "accept-encoding") << step.accept;
      EXPECT_EQ(header(res, beast_http::field::content_length), std::to_string(form.size()))
          << step.accept;
      // Ranges count the bytes of the plain file, so a compressed reply does not offer them.
      EXPECT_EQ(header(res, beast_http::field::accept_ranges), "<none>") << step.accept;
      EXPECT_EQ(header(res, beast_http::field::cache_control), kImmutable) << step.accept;
      if (method == beast_http::verb::get) {
        EXPECT_EQ(collect_body(res), form) << step.accept;
      }
      EXPECT_EQ(cache_->made(), step.made_after) << step.accept;
    }
  }
  // The index of every page too.
  HttpResponse page =
      site_.serve(request(beast_http::verb::get, "/some/page", {{beast_http::field::accept_encoding, "br"}}));
  EXPECT_EQ(header(page, beast_http::field::content_encoding), "br");
  EXPECT_EQ(header(page, beast_http::field::cache_control), "no-store");
  // Three forms of app.js and one of the index. "no-store" binds the client only; the site's own
  // cache counts the index like any other file.
  EXPECT_EQ(cache_->made(), 4u);

  // A file replaced in place (new size and time) is compressed anew.
  const std::string rebuilt = pattern(1500);
  write_file(dir_ / "web/assets/app.js", rebuilt);
  HttpResponse fresh = site_.serve(
      request(beast_http::verb::get, "/assets/app.js", {{beast_http::field::accept_encoding, "gzip"}}));
  EXPECT_EQ(collect_body(fresh), compress(ContentCoding::Gzip, rebuilt, kStaticLevel));
  // A stale hit would have left the count at 4 and sent the gzip form of the old 1000 bytes.
  EXPECT_EQ(cache_->made(), 5u);
}

// What the cache does not hold is left for response compression, made as the
// body is sent: ranges, uploads, and types that are not compressed at all.
TEST_F(StaticSiteTest, RangesUploadsAndImagesAreNotKeptCompressed) {
  // Three different reasons: a range names bytes of the plain file, the SVG would compress well
  // but is an upload, and a PNG is compressed already.
  const std::pair<const char*, std::vector<std::pair<beast_http::field, std::string>>> cases[] = {
      {"/assets/app.js", {{beast_http::field::range, "bytes=0-99"}}},
      {"/workstream-files/0123abcd.svg", {}},
      {"/workstream-files/0123abcd.png", {}},
  };
  for (const auto& [target, extra] : cases) {
    HttpRequest req = request(beast_http::verb::get, target, {{beast_http::field::accept_encoding, "br"}});
    for (const auto& [field, value] : extra) req.set(field, value);
    HttpResponse res = site_.serve(req);
    EXPECT_EQ(header(res, beast_http::field::content_encoding), "<none>") << target;
  }
  // The header alone would not show whether a form was made and then dropped; the count does.
  EXPECT_EQ(cache_->made(), 0u);
}

// A file is answered with a source over the open file, not its contents: a
// sparse gigabyte costs one 64 KiB read per pull, and the first pull comes at
// once. (The whole server's memory over such a download: tests/site.)
TEST_F(StaticSiteTest, ALargeFileIsReadAsItIsSent) {
  constexpr std::uint64_t kSize = 1ull << 30;
  {
    const int fd = ::open((dir_ / "web/assets/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data. The gap reads as zero bytes and takes up next to no
    // disk space, which makes a gigabyte cheap to test with.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  for (beast_http::verb method : {beast_http::verb::get, beast_http::verb::head}) {
    HttpResponse res = site_.serve(request(method, "/assets/huge.bin"));
    EXPECT_EQ(res.result(), beast_http::status::ok);
    EXPECT_EQ(header(res, beast_http::field::content_length), std::to_string(kSize));
    // empty() speaks of bytes held in memory, so it is true although a stream is attached. The
    // reply to HEAD carries the stream too, so a missing stream cannot be used to tell the two
    // methods apart.
    EXPECT_TRUE(res.body().empty());
    ASSERT_TRUE(res.body().stream);
    EXPECT_EQ(res.body().stream->length(), kSize);
    EXPECT_EQ(res.body().stream->next(), std::string(65536, '\0'));
  }
  HttpResponse tail = site_.serve(
      request(beast_http::verb::get, "/assets/huge.bin", {{beast_http::field::range, "bytes=-70000"}}));
  EXPECT_EQ(tail.result(), beast_http::status::partial_content);
  // 70000 bytes are more than one read of 65536, so this also covers a second, shorter read of
  // 4464 bytes.
  EXPECT_EQ(collect_body(tail), std::string(70000, '\0'));
}

// A file that shrinks after its reply promised a length cannot keep the promise:
// its source fails, and the frame cuts the connection.
TEST_F(StaticSiteTest, AFileThatShrinksWhileSentFailsItsSource) {
  write_file(dir_ / "web/assets/big.js", pattern(300000));
  HttpResponse res = site_.serve(request(beast_http::verb::get, "/assets/big.js"));
  // The lines below call through the stream, so the test must stop here if there is none.
  ASSERT_TRUE(res.body().stream);
  EXPECT_EQ(res.body().stream->next().size(), 65536u);
  // Cuts the same file that the reply holds open, so the open descriptor sees the new end. A file
  // swapped in under the same name would leave the old contents readable.
  std::filesystem::resize_file(dir_ / "web/assets/big.js", 100000);
  // After the first 65536 bytes, 34464 are left of the new 100000. They are still delivered, as a
  // short read by itself is no error.
  EXPECT_EQ(res.body().stream->next().size(), 100000u - 65536u);
  // Nothing is left to read while 200000 of the promised 300000 bytes are still owed. An empty
  // piece here would pass for a normal end.
  EXPECT_THROW(res.body().stream->next(), std::runtime_error);
}

TEST(StaticSiteMissingFolders, PagesAndFilesAnswerNotFound) {
  TempDir dir;
  // Neither folder exists, and building the site must not fail over it. With no index to fall back
  // on, the front end has to answer 404 instead of its usual 200. The cache may be left out.
  StaticSite site(dir / "no-web", dir / "no-artifacts");
  HttpResponse page = site.serve(request(beast_http::verb::get, "/"));
  EXPECT_EQ(page.result(), beast_http::status::not_found);
  EXPECT_EQ(header(page, beast_http::field::cache_control), "no-store");
  EXPECT_EQ(site.serve(request(beast_http::verb::get, "/assets/app.js")).result(),
            beast_http::status::not_found);
  EXPECT_EQ(site.serve(request(beast_http::verb::get, "/workstream-files/x.png")).result(),
            beast_http::status::not_found);
}

TEST(StaticSiteRelativeFolders, ResolvedAgainstTheWorkingDirectoryOfEachRequest) {
  TempDir dir;
  write_file(dir / "dist/index.html", "relative index");
  const auto before = std::filesystem::current_path();
  // Built while the old working directory is still in force. "dist" exists only below the
  // temporary folder, so the index is found only if the path is resolved during serve().
  StaticSite site("dist", "artifacts");
  std::filesystem::current_path(dir.path());
  HttpResponse res = site.serve(request(beast_http::verb::get, "/anything"));
  // The working directory belongs to the whole process, so it is put back right after the request
  // and later tests do not run in this folder. The body is read after the switch, which works
  // because the file is already open.
  std::filesystem::current_path(before);
  EXPECT_EQ(res.result(), beast_http::status::ok);
  EXPECT_EQ(collect_body(res), "relative index");
}

TEST(StaticSiteSpecialFiles, APipeIsNoFileAndDoesNotBlock) {
  TempDir dir;
  write_file(dir / "web/index.html", "index");
  std::filesystem::create_directories(dir / "web/assets");
  // Opening a pipe for reading normally waits until someone opens it for writing. No one does
  // here, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "web/assets/pipe.js").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "web/pipe").c_str(), 0600), 0);
  StaticSite site(dir / "web", dir / "artifacts");
  EXPECT_EQ(site.serve(request(beast_http::verb::get, "/assets/pipe.js")).result(),
            beast_http::status::not_found);
  // Each mount treats the pipe as it treats a missing file: 404 above, the index here.
  HttpResponse page = site.serve(request(beast_http::verb::get, "/pipe"));
  EXPECT_EQ(page.result(), beast_http::status::ok);
  EXPECT_EQ(collect_body(page), "index");
}

// The check runs as an ordinary user (nobody, when the tests run as root, as
// root opens any file): the kernel itself refuses the open. A readable file
// beside it shows that the folders let that user through.
TEST(StaticSiteUnreadable, FilesThatCannotBeOpenedAnswer500) {
  TempDir dir;
  write_file(dir / "web/assets/locked.js", "x");
  write_file(dir / "web/assets/open.js", "y");
  std::filesystem::permissions(dir / "web/assets/locked.js", std::filesystem::perms::none);
  // An ordinary user has to pass through this folder to reach either file. Without these
  // permissions open.js would fail as well, and the test would say nothing about locked.js.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);
  StaticSite site(dir / "web", dir / "artifacts");
  // The callback only gathers status and body as text; the checks follow once it has returned.
  auto seen = qm::testing::run_unprivileged([&site] {
    std::string out;
    for (const char* path : {"/assets/locked.js", "/assets/open.js"}) {
      HttpResponse res = site.serve(request(beast_http::verb::get, path));
      out += std::to_string(res.result_int()) + " '" + collect_body(res) + "'\n";
    }
    return out;
  });
  // No value means that the requests were not made as an ordinary user, which must count as a
  // failure and not as a silent pass.
  ASSERT_TRUE(seen.has_value()) << "the check did not run as an ordinary user";
  // The locked file exists, so it is reported as 500 with no body and not as the 404 of a missing
  // one.
  EXPECT_EQ(*seen, "500 ''\n200 'y'\n");
}

}  // namespace
}  // namespace qm::web
