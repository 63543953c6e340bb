// GET /api/r/{slug}/search over real HTTP, on a real repository indexed by a
// real index pass: the exact reply of a two-term search (order by name key and
// kind, highlights, keys), the file dropped because only its path matched, the
// hints, the query string's refusals and the choice of the working tree.
#include "api/tree/tree_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "api/search_replies.h"
#include "index/index_pass.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::GitRepo;
using V = std::vector<std::string>;

class SearchApi : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    repo_.write("docs/parse-conf.md", "How to parse conf.\n");
    repo_.write("src/conf.rs",
                "fn parse(text: &str) -> Conf {\n    let conf = Conf::default();\n    conf\n}\n");
    repo_.write("data/conf.json", "{\"parse\": \"conf\"}\n");
    repo_.write("parse_conf_old.txt", "no term inside\n");
    repo_.write("tabs.txt", "col\tab\n");
    first_ = repo_.commit_all("first");
    ASSERT_EQ(add("demo"), "demo");
    ASSERT_TRUE(becomes_ready("demo"));
    index_now();
  }

  void index_now() {
    const auto repo = repo_of("demo");
    const index::IndexPassOutcome out = index::run_index_pass(
        state()->index_db, *state()->scan_lock, index::PassRepo{repo->id, "demo", repo->path},
        index::PassSettings::from(*state()->config), fswatch::FullPass{});
    ASSERT_FALSE(out.failed);
    ASSERT_FALSE(out.more_pending);
  }

  testing::HttpReply get(const std::string& query) {
    return call("GET", "/api/r/demo/search?" + query);
  }
  json search(const std::string& query) {
    return testing::search_reply(call("GET", "/api/r/demo/search?" + query), query);
  }
  static V paths(const json& reply) { return testing::searched_paths(reply); }

  GitRepo repo_{code() / "demo"};
  std::string first_;
};

TEST_F(SearchApi, TwoTermsGiveTheirFilesInOrderWithHighlights) {
  const auto reply = get("q=parse%20conf");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(
      reply.body.find(
          R"({"path":"docs/parse-conf.md","hits":[{"line":1,"text":[[0,"How to "],[1,"parse"],[0," "],[1,"conf"],[0,"."]]}],"total":2,"lang":"markdown"})"),
      std::string::npos)
      << reply.body;
  EXPECT_NE(
      reply.body.find(
          R"({"path":"data/conf.json","hits":[{"line":1,"text":[[0,"{\""],[1,"parse"],[0,"\": \""],[1,"conf"],[0,"\"}"]]}],"total":2,"lang":"json"})"),
      std::string::npos)
      << reply.body;

  const auto body = nlohmann::ordered_json::parse(reply.body);
  V keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (V{"query", "files", "file_count", "match_count", "truncated", "took_ms", "index"}));
  // Name key first, then kind; parse_conf_old.txt stays though its text lacks
  // both words: a file whose path matches is never dropped.
  EXPECT_EQ(paths(body),
            (V{"docs/parse-conf.md", "parse_conf_old.txt", "src/conf.rs", "data/conf.json"}));
  EXPECT_EQ(body["query"], "parse conf");
  EXPECT_EQ(body["file_count"], 4);
  EXPECT_EQ(body["match_count"], 2 + 5 + 2);
  EXPECT_EQ(body["truncated"], false);
  EXPECT_EQ(body["index"]["first_scan_done"], true);
  EXPECT_EQ(body["index"]["files_total"], 5);
  EXPECT_TRUE(body["files"][1].contains("path_match"));
  EXPECT_FALSE(body["files"][2].contains("path_match"));
  EXPECT_EQ(body["files"][2]["lang"], "rust");

  // Matched with case, only src/conf.rs has a content hit; the rest are listed
  // for their paths alone.
  const json cased = search("case=true&q=Conf");
  ASSERT_FALSE(cased["files"].empty());
  EXPECT_EQ(cased["files"][0]["path"], "src/conf.rs");
  for (std::size_t i = 1; i < cased["files"].size(); ++i) {
    EXPECT_TRUE(cased["files"][i].contains("path_match")) << cased["files"][i];
  }
  // The same search through a spelled-out working-tree kind.
  for (const char* kind : {"disk", "%20", "%20disk%20", ""}) {
    EXPECT_EQ(paths(search(std::string("q=parse+conf&kind=") + kind)), paths(body)) << kind;
  }
}

TEST_F(SearchApi, HintsAndShortQueries) {
  json r = search("q=ab");
  EXPECT_EQ(r["hint"], "Type at least 3 characters to search file contents.");
  ASSERT_EQ(paths(r), V{"tabs.txt"});
  EXPECT_EQ(r["files"][0]["path_match"], true);
  EXPECT_EQ(r["files"][0]["hits"], json::parse(R"([{"line":1,"text":[[0,"col\t"],[1,"ab"]]}])"));

  for (const char* q : {"q=", "q=%20%09", ""}) {
    const auto reply = get(q);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.starts_with(
        R"({"query":"","files":[],"file_count":0,"match_count":0,"truncated":false,"took_ms":0,"index":{)"))
        << reply.body;
    EXPECT_EQ(reply.body.find("hint"), std::string::npos);
  }

  // A full-text table that fails leaves the names.
  store::index_conn(state()->index_db)->exec("DROP TABLE repo_file_fts");
  r = search("q=conf");
  EXPECT_EQ(r["hint"], "Searching file names only.");
  EXPECT_EQ(paths(r),
            (V{"src/conf.rs", "docs/parse-conf.md", "parse_conf_old.txt", "data/conf.json"}));
  for (const json& f : r["files"]) EXPECT_EQ(f["path_match"], true);
}

TEST_F(SearchApi, RefusedRequests) {
  for (const char* q : {"q=x&case=1", "q=x&word=yes", "q=x&limit=-1", "q=x&limit=ten", "q=a&q=b"}) {
    const auto reply = get(q);
    EXPECT_EQ(reply.status, 400) << q;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
  }
  const auto missing = call("GET", "/api/r/nope/search?q=conf");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"no such repo 'nope'","kind":"not_found"})");
}

}  // namespace
}  // namespace qm::api
