// The code search of the real server binary under each full-text tokenizer
// (VELDMARK_SEARCH_TOKENIZER): a repository added over HTTP is indexed by the
// server's own indexer, then searched; the short-query hint names the
// tokenizer's own threshold and the word tokenizer matches the last word as a
// prefix.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/search_replies.h"
#include "http/test_server.h"
#include "support/git_fixture.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

class SearchServer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::use_fixture_git_environment();
    std::vector<std::string> env;
    if (GetParam()) env.push_back("VELDMARK_SEARCH_TOKENIZER=unicode61");
    server_.emplace(env);
    ASSERT_NE(server_->port(), 0) << server_->log();
    testing::GitRepo repo(server_->code_root() / "demo");
    repo.write("docs/parse-conf.md", "How to parse conf.\n");
    repo.write("src/conf.rs",
               "fn parse(text: &str) -> Conf {\n    let conf = Conf::default();\n}\n");
    repo.write("tabs.txt", "col\tab\n");
    repo.commit_all("first");
    ASSERT_EQ(call("POST", "/api/repos", R"({"rel_path":"demo"})").status, 200);
    ASSERT_TRUE(testing::eventually([&] {
      const auto r = call("GET", "/api/r/demo/index");
      if (r.status != 200) return false;
      const json s = json::parse(r.body, nullptr, false);
      return s.is_object() && s.value("first_scan_done", false) && s["files_indexed"] == 3;
    })) << server_->log();
  }

  testing::HttpReply call(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body = std::nullopt) {
    std::vector<std::string> headers;
    if (body) headers.push_back("content-type: application/json");
    return testing::exchange(server_->port(), testing::request_text(method, target, headers, body));
  }
  json search(const std::string& query) {
    return testing::search_reply(call("GET", "/api/r/demo/search?" + query), query);
  }
  static V paths(const json& reply) { return testing::searched_paths(reply); }

  std::optional<testing::ServerProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(Tokenizers, SearchServer, ::testing::Values(false, true),
                         [](const auto& instance) { return instance.param ? "word" : "trigram"; });

TEST_P(SearchServer, HintsAndMatchesFollowTheTokenizer) {
  const bool word = GetParam();
  json r = search("q=parse+conf");
  EXPECT_EQ(paths(r), (V{"docs/parse-conf.md", "src/conf.rs"}));
  EXPECT_FALSE(r.contains("hint")) << r.dump();

  r = search(word ? "q=a" : "q=ab");
  EXPECT_EQ(r["hint"], std::string("Type at least ") + (word ? "2" : "3") +
                           " characters to search file contents.");
  // Two characters under trigrams: the file whose name holds them.
  if (!word) {
    EXPECT_EQ(paths(r), V{"tabs.txt"});
    EXPECT_EQ(r["files"][0]["path_match"], true);
  }

  // The word tokenizer takes the last word as a prefix; trigrams any substring.
  r = search("q=let+co");
  EXPECT_EQ(paths(r), V{"src/conf.rs"});
}

}  // namespace
}  // namespace qm::api
