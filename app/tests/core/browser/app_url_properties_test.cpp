// The URL rules over many texts made by mutating real addresses: whatever the
// bytes, parsing puts a URL back as it was, canonical() changes only the host
// of an own page, and an open never sends an app URL to the server's own
// non-page paths nor to the system.
#include <gtest/gtest.h>

#include <random>

#include "core/browser/app_url.h"
#include "core/browser/own_page.h"
#include "core/browser/url_text.h"

namespace qm::desktop {
namespace {

const char* const kSeeds[] = {
    "http://localhost:8788/r/x",
    "http://u:p@127.0.0.1:8788/a%2Fb?b=1&c=%20#c%20d",
    "http://[::1]:8788",
    "quillmere://workstreams?project=inbox",
    "veldmark:///help",
    "hollowtide://",
    "quillmere://x/%2e%2e/api/repos",
    "https://example.com/a?b#c",
    "mailto:someone@example.com",
};
// Bytes that change how a URL reads, and a few that no URL may hold.
constexpr std::string_view kAlphabet = ":/?#[]@%.2eEAa0189-_~!$&'()*+,;= \t\x7f\xc3\xa9\\";

std::string mutate(std::string text, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 2);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  const int steps = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
    switch (op(rng)) {
      case 0:
        text.insert(at, 1, kAlphabet[pick(rng)]);
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = kAlphabet[pick(rng)];
        break;
    }
  }
  return text;
}

TEST(AppUrlProperties, HoldForMutatedAddresses) {
  std::mt19937 rng(20261216);
  constexpr std::int64_t port = 8788;
  int parsed = 0, internal = 0, pages = 0;
  for (std::size_t round = 0; round < 20000; ++round) {
    const std::string text = mutate(kSeeds[round % std::size(kSeeds)], rng);
    SCOPED_TRACE(text);
    const auto url = UrlText::parse(text);
    if (url) {
      ++parsed;
      ASSERT_EQ(url->str(), text);
    }
    const std::string once = canonical(text, port);
    ASSERT_EQ(canonical(once, port), once);
    if (is_internal(text, port)) {
      ++internal;
      ASSERT_TRUE(is_internal(once, port));
      auto a = UrlText::parse(text);
      auto b = UrlText::parse(once);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(b->host, "localhost");
      b->host = a->host;
      ASSERT_EQ(b->str(), text) << "only the host changes";
    } else {
      ASSERT_EQ(once, text);
    }
    const OpenAction action = openAction(text, port);
    const bool appScheme = url && (url->scheme == "quillmere" || url->scheme == "hollowtide" ||
                                   url->scheme == "veldmark");
    if (action.kind == OpenAction::Kind::page) {
      ++pages;
      ASSERT_TRUE(is_internal(action.url, port)) << action.url;
      if (appScheme) {
        ASSERT_FALSE(servesNoPage(UrlText::parse(action.url)->path)) << action.url;
      }
    }
    if (action.kind == OpenAction::Kind::system) {
      ASSERT_TRUE(url);
      ASSERT_TRUE(url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto");
    }
  }
  // The mutations reach every branch, not only the refusals.
  EXPECT_GT(parsed, 5000);
  EXPECT_GT(internal, 300);
  EXPECT_GT(pages, 1000);
}

}  // namespace
}  // namespace qm::desktop
