// Own-page addresses and app URLs: which texts name the app's own server, the
// one form they take, and what an address handed to the app becomes. Every
// case keeps the bytes the rule does not touch.
#include <gtest/gtest.h>

#include "core/browser/app_url.h"
#include "core/browser/own_page.h"
#include "core/browser/url_text.h"

namespace qm::desktop {
namespace {

TEST(OwnPage, LoopbackHostsOnTheServerPortAreInternalAndNamedLocalhost) {
  const struct {
    const char* url;
    const char* canonical;
  } cases[] = {
      {"http://localhost:8788/r/x", "http://localhost:8788/r/x"},
      {"http://LOCALHOST:8788/r/x", "http://localhost:8788/r/x"},
      {"http://LocalHost:8788/r/x", "http://localhost:8788/r/x"},
      {"http://127.0.0.1:8788/r/x", "http://localhost:8788/r/x"},
      {"http://[::1]:8788/r/x", "http://localhost:8788/r/x"},
      {"http://127.0.0.1:8788/a%2Fb?b=1&c=%20#c%20d",
       "http://localhost:8788/a%2Fb?b=1&c=%20#c%20d"},
      {"http://127.0.0.1:8788/a?b=1#c", "http://localhost:8788/a?b=1#c"},
      {"http://u@127.0.0.1:8788/x", "http://u@localhost:8788/x"},
      {"http://u:p%40@[::1]:8788/x", "http://u:p%40@localhost:8788/x"},
      {"http://[::1]:8788", "http://localhost:8788"},
      {"http://127.0.0.1:08788/", "http://localhost:08788/"},
      {"http://127.0.0.1:8788?q", "http://localhost:8788?q"},
      {"http://127.0.0.1:8788/%7e/%7E?%41=%a1#%2f", "http://localhost:8788/%7e/%7E?%41=%a1#%2f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_TRUE(is_internal(c.url, 8788));
    EXPECT_EQ(canonical(c.url, 8788), c.canonical);
    EXPECT_TRUE(is_internal(canonical(c.url, 8788), 8788));
  }
}

TEST(OwnPage, AnythingElseIsNotInternalAndComesBackUnchanged) {
  const char* cases[] = {
      "https://localhost:8788/",
      "HTTP://localhost:8788/",
      "Http://localhost:8788/",
      "http://localhost/",
      "http://localhost:8789/",
      "http://127.0.0.2:8788/",
      "http://localhost.:8788/",
      "http://[0:0:0:0:0:0:0:1]:8788/",
      "http://[::2]:8788/",
      "http://localhost:99999/",
      "http://localhost:65536/",
      "http://localhost:000000008788/",
      "http://localhost:87a8/",
      "http://localhost:8788:1/",
      "http://%6Cocalhost:8788/",
      "http://example.com:8788/",
      "http://localhost@example.com:8788/",
      "/r/x",
      "localhost:8788",
      "http:/r/x",
      "http:localhost:8788/r/x",
      "http://localhost:8788/a b",
      "http://localhost:8788/%zz",
      "http://[::1:8788/",
      "",
      "quillmere://localhost:8788/",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(is_internal(url, 8788));
    EXPECT_EQ(canonical(url, 8788), url);
  }
}

TEST(OwnPage, ThePortIsTheOneGivenAndAnEmptyPortCountsAsNone) {
  EXPECT_TRUE(is_internal("http://localhost/", 80));
  EXPECT_TRUE(is_internal("http://localhost:/x", 80));
  EXPECT_FALSE(is_internal("http://localhost:/x", 8788));
  EXPECT_TRUE(is_internal("http://localhost:8789/", 8789));
  EXPECT_FALSE(is_internal("http://localhost:8788/", 8789));
  EXPECT_TRUE(is_internal("http://localhost:65535/", 65535));
  EXPECT_EQ(canonical("http://127.0.0.1:/x", 80), "http://localhost:/x");
}

TEST(UrlText, PartsArePutBackByteForByte) {
  for (const char* text :
       {"http://u@127.0.0.1:8788/a%2Fb?b=1&c=%20#c%20d", "quillmere://workstreams?project=inbox",
        "veldmark:///help", "hollowtide://", "mailto:someone@example.com", "http://[::1]",
        "http://h:/p?#", "x:"}) {
    SCOPED_TRACE(text);
    const auto url = UrlText::parse(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->str(), text);
  }
  const auto url = UrlText::parse("http://u@[::1]:80/p?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->userinfo, "u");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, "80");
  EXPECT_EQ(url->path, "/p");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");
}

TEST(AppUrl, AppSchemesBecomePagesOfTheServerWithTheirBytesKept) {
  const struct {
    const char* url;
    std::optional<std::string> page;
  } cases[] = {
      {"quillmere://workstreams?project=inbox", "http://localhost:8788/workstreams?project=inbox"},
      {"veldmark:///help", "http://localhost:8788/help"},
      {"hollowtide://", "http://localhost:8788/"},
      {"hollowtide:", "http://localhost:8788/"},
      {"quillmere://r/app", "http://localhost:8788/r/app"},
      {"quillmere://r/a%20b/c%2Fd?x=%20&y#f%20g",
       "http://localhost:8788/r/a%20b/c%2Fd?x=%20&y#f%20g"},
      {"quillmere://workstreams?", "http://localhost:8788/workstreams?"},
      {"quillmere://workstreams#", "http://localhost:8788/workstreams#"},
      {"quillmere://user@workstreams:12/x", "http://localhost:8788/workstreams/x"},
      {"veldmark:/help", "http://localhost:8788/help"},
      {"quillmere:workstreams", std::nullopt},  // components with a host and a relative path
      {"http://127.0.0.1:8788/r/x?q#f", "http://localhost:8788/r/x?q#f"},
      {"http://localhost:8789/r/x", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"QUILLMERE://workstreams", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(appURL(c.url, 8788), c.page);
  }
  EXPECT_EQ(appURL("quillmere://workstreams", 9000), "http://localhost:9000/workstreams");
}

TEST(AppUrl, OpeningSendsPagesToTabsWebAndMailToTheSystemAndDropsTheRest) {
  using Kind = OpenAction::Kind;
  const struct {
    const char* url;
    Kind kind;
    std::string result;
  } cases[] = {
      {"quillmere://r/app", Kind::page, "http://localhost:8788/r/app"},
      {"http://127.0.0.1:8788/api/repos", Kind::page, "http://localhost:8788/api/repos"},
      {"https://example.com/a?b#c", Kind::system, "https://example.com/a?b#c"},
      {"http://example.com/", Kind::system, "http://example.com/"},
      {"mailto:someone@example.com", Kind::system, "mailto:someone@example.com"},
      {"file:///etc/passwd", Kind::dropped, "file:///etc/passwd"},
      {"javascript:alert(1)", Kind::dropped, "javascript:alert(1)"},
      {"quillmere:workstreams", Kind::dropped, "quillmere:workstreams"},
      {"quillmere://api/workstreams/tickets/1/claim", Kind::dropped,
       "quillmere://api/workstreams/tickets/1/claim"},
      {"quillmere:///api", Kind::dropped, "quillmere:///api"},
      {"veldmark://ws", Kind::dropped, "veldmark://ws"},
      {"hollowtide://workstream-files/x.png", Kind::dropped, "hollowtide://workstream-files/x.png"},
      {"quillmere://%61pi/repos", Kind::dropped, "quillmere://%61pi/repos"},
      {"quillmere://x/../api/repos", Kind::dropped, "quillmere://x/../api/repos"},
      {"quillmere://x/%2e%2e/ws", Kind::dropped, "quillmere://x/%2e%2e/ws"},
      {"quillmere:////api/repos", Kind::dropped, "quillmere:////api/repos"},
      {"quillmere://apis/x", Kind::page, "http://localhost:8788/apis/x"},
      {"quillmere://r/api", Kind::page, "http://localhost:8788/r/api"},
      {"not a url", Kind::dropped, "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto action = openAction(c.url, 8788);
    EXPECT_EQ(action.kind, c.kind);
    EXPECT_EQ(action.url, c.result);
  }
}

}  // namespace
}  // namespace qm::desktop
