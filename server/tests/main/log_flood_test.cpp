// The log of the real server binary when one client repeats one mistake: a
// branch name that git would read as an option, 30 KB long, asked for again
// and again on one kept-alive connection. Each refusal is the client's, so its
// line is a warning with the value cut to a prefix, and past the first few the
// repeats are only counted: the log grows by a few lines, not by the requests.
#include <gtest/gtest.h>

#include <string>

#include "runtime/log.h"
#include "support/git_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace qm {
namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LogFlood, ARefusedValueRepeatedOnOneConnectionGrowsTheLogByAFewLines) {
  testing::use_fixture_git_environment();
  testing::ServerProcess server;
  ASSERT_NE(server.port(), 0) << server.log();
  testing::GitRepo repo(server.code_root() / "demo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  ASSERT_EQ(
      testing::http_call(server.port(), "POST", "/api/repos", R"({"rel_path":"demo"})").status,
      200);

  const std::string value = "-" + std::string(30000, 'A');
  const std::string request = testing::request_text("GET", "/api/r/demo/commits?branch=" + value);
  testing::HttpConnection client(server.port());
  const std::size_t before = server.log().size();
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    client.send(request);
    const testing::HttpReply reply = client.read_reply();
    ASSERT_EQ(reply.status / 100, 4) << i << ": " << reply.body.substr(0, 200);
  }
  const std::string log = server.log();
  const std::string grown = log.substr(before);
  // Each request alone would have added the whole value, 9 MB in all.
  EXPECT_LT(grown.size(), 8u * 1024) << grown.substr(0, 2000);
  EXPECT_EQ(occurrences(grown, "refusing to run git with an unrecognised option"),
            logging::kRepeatBurst)
      << grown;
  EXPECT_EQ(occurrences(grown, "ERROR"), 0u) << grown;
  EXPECT_NE(grown.find("argument=-" + std::string(63, 'A') + "\u2026 (30001 bytes)"),
            std::string::npos)
      << grown.substr(0, 2000);
}

}  // namespace
}  // namespace qm
