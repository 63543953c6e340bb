// GET /api/r/{slug}/search with a view, over real HTTP on a real repository:
// a commit's diff (deleted files skipped, never "path_match"), a whole tree
// (the 300-file bound, whatever `limit` says), a worktree's uncommitted view
// read from its disk, and an empty query that reads no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "api/search_replies.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::GitRepo;
using V = std::vector<std::string>;

std::string url_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_' || c == '-' || c == '.') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

class SearchView : public testing::RepoWritesTest {
 protected:
  explicit SearchView(std::function<void(Config&)> adjust = nullptr)
      : RepoWritesTest(true, std::move(adjust)) {}

  void SetUp() override {
    repo_.write("docs/parse-conf.md", "How to parse conf.\n");
    repo_.write("src/conf.rs", "fn parse() -> Conf {}\n");
    repo_.write("data/conf.json", "{\"parse\": \"conf\"}\n");
    first_ = repo_.commit_all("first");
    repo_.git("rm -q docs/parse-conf.md");
    repo_.write("src/conf.rs", "fn parse() -> Conf { Conf::new() }\n");
    repo_.write("src/new.rs", "// parse the conf\n");
    repo_.write("parse_conf.txt", "nothing here\n");
    second_ = repo_.commit_all("second");
    ASSERT_EQ(add("demo"), "demo");
    ASSERT_TRUE(becomes_ready("demo"));
  }

  json search(const std::string& query) {
    return testing::search_reply(call("GET", "/api/r/demo/search?" + query), query);
  }
  static V paths(const json& reply) { return testing::searched_paths(reply); }

  GitRepo repo_{code() / "demo"};
  std::string first_, second_;
};

TEST_F(SearchView, ACommitSearchesOnlyItsDiffsFiles) {
  const json r = search("q=parse+conf&kind=commit&key=" + second_);
  // The deleted file has no text at the commit; the name-only file and
  // the unchanged data file are not searched; no file is found by name.
  EXPECT_EQ(paths(r), (V{"src/conf.rs", "src/new.rs"}));
  for (const json& f : r["files"]) EXPECT_FALSE(f.contains("path_match")) << f.dump();
  EXPECT_EQ(
      r["files"][0]["hits"],
      json::parse(
          R"([{"line":1,"text":[[0,"fn "],[1,"parse"],[0,"() -> "],[1,"Conf"],[0," { "],[1,"Conf"],[0,"::new() }"]]}])"));
  EXPECT_EQ(r["match_count"], 3 + 2);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_FALSE(r.contains("hint"));
  EXPECT_TRUE(r["index"].is_object());

  // The tree of the first commit still holds the deleted file.
  EXPECT_EQ(paths(search("q=parse+conf&kind=tree&key=" + first_)),
            (V{"docs/parse-conf.md", "src/conf.rs", "data/conf.json"}));
  EXPECT_EQ(paths(search("q=parse+conf&kind=tree&key=" + first_ + "&path=SRC/")), V{"src/conf.rs"});

  // A view that does not resolve is the view's error.
  const auto bad = call("GET", "/api/r/demo/search?q=x&kind=commit&key=0000000");
  EXPECT_EQ(bad.status, 404) << bad.body;
  EXPECT_NE(bad.body.find(R"("kind":"git")"), std::string::npos) << bad.body;
}

// The second commit's diff cut after its first file: the files past the cut
// are not searched, and the reply says it may miss some.
class CutSearchView : public SearchView {
 protected:
  CutSearchView() : SearchView([](Config& c) { c.commit_diff_limits.max_files = 1; }) {}
};

TEST_F(CutSearchView, ASearchOfACutViewSaysItIsTruncated) {
  const std::vector<std::string> views = {"kind=commit&key=" + second_,
                                          "kind=range&key=" + first_ + ".." + second_};
  for (const std::string& view : views) {
    SCOPED_TRACE(view);
    const json r = search("q=parse+conf&" + view);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(search("q=&" + view)["truncated"], false);
  }
  EXPECT_EQ(search("q=parse+conf&kind=tree&key=" + second_)["truncated"], false);
}

TEST_F(SearchView, ATreeListsAtMost300FilesWhateverTheLimit) {
  for (int i = 0; i < 400; ++i) {
    repo_.write("m/f" + std::to_string(i) + ".txt", i < 350 ? "needle\n" : "hay\n");
  }
  const std::string many = repo_.commit_all("many");
  // limit=10 is ignored.
  const json r = search("q=needle&kind=tree&key=" + many + "&limit=10");
  EXPECT_EQ(r["file_count"], 300);
  EXPECT_EQ(r["truncated"], true);

  // Every file of the commit comes from one git run that reads blobs by id,
  // after one listing of the tree's ids.
  testing::GitRecorder recorder;
  json hay;
  {
    testing::ScopedPath path(recorder.bin_dir());
    hay = search("q=hay&kind=tree&key=" + many);
  }
  EXPECT_EQ(hay["file_count"], 50);
  EXPECT_EQ(hay["truncated"], false);
  std::size_t batches = 0;
  std::size_t listings = 0;
  for (const testing::GitCall& c : recorder.calls()) {
    const auto& a = c.args;
    if (std::find(a.begin(), a.end(), "ls-tree") != a.end() &&
        std::find(a.begin(), a.end(), "--name-only") == a.end()) {
      ++listings;
    }
    if (std::find(a.begin(), a.end(), "cat-file") == a.end()) continue;
    EXPECT_EQ(a.back(), "--batch") << "no file is read on its own";
    ++batches;
  }
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(listings, 1u);
}

// The tree view finds what git grep finds at the same commit: the same files,
// and in each the same first lines, with and without case, over files of
// mixed scripts and line ends spread over several reading runs and threads.
// (git folds only ASCII letters without case, so the terms are ASCII here;
// the folding of other scripts is line_match_test's.)
TEST_F(SearchView, ATreeFindsWhatGitGrepFindsAtTheCommit) {
  const std::vector<std::string> lines = {
      "int Parse_Conf(void) { return naïve_count; }",
      "// ÉCOLE école Ελληνικά ΣΊΓΜΑ parse",
      "日本語 parse_conf 日本",
      "PARSE the conf\r",
      "Straße parse STRAẞE",
      "nothing to see",
      "\tparseconf = parse + conf;",
      std::string(400, 'x') + " parse at the end of a long line",
  };
  for (int f = 0; f < 290; ++f) {
    std::string text;
    for (int l = 0; l < 12; ++l) {
      if ((f * 7 + l * 3) % 5 != 0) text += lines[static_cast<std::size_t>(f + l) % lines.size()];
      text += "\n";
    }
    repo_.write("t/f" + std::to_string(f) + ".txt", text);
  }
  const std::string tree = repo_.commit_all("mixed scripts");
  for (const std::string term : {"parse", "PARSE", "conf", "Parse_Conf", "école", "ΣΊΓΜΑ"}) {
    for (const bool with_case : {true, false}) {
      // ASCII folding only: both agree on every term here.
      if (!with_case && std::any_of(term.begin(), term.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        continue;
      }
      const std::string grep = repo_.git(std::string("grep -n -F ") + (with_case ? "" : "-i ") +
                                         "-e '" + term + "' " + tree + " -- t");
      std::map<std::string, std::vector<std::uint64_t>> want;
      std::istringstream in(grep);
      for (std::string line; std::getline(in, line);) {
        // "<commit>:<path>:<line>:<text>"
        const std::size_t path_at = line.find(':') + 1;
        const std::size_t line_at = line.find(':', path_at) + 1;
        const std::string path = line.substr(path_at, line_at - 1 - path_at);
        std::vector<std::uint64_t>& numbers = want[path];
        if (numbers.size() < 8) numbers.push_back(std::stoull(line.substr(line_at)));
      }
      const json r = search("q=" + url_encoded(term) + "&case=" +
                            (with_case ? "true" : "false") + "&kind=tree&key=" + tree +
                            "&path=t/");
      std::map<std::string, std::vector<std::uint64_t>> got;
      for (const json& f : r["files"]) {
        std::vector<std::uint64_t>& numbers = got[f["path"].get<std::string>()];
        for (const json& h : f["hits"]) numbers.push_back(h["line"].get<std::uint64_t>());
      }
      ASSERT_LE(want.size(), 300u) << term;
      EXPECT_EQ(r["truncated"], false) << term;
      EXPECT_EQ(got, want) << term << (with_case ? " with case" : " without case");
    }
  }
}

TEST_F(SearchView, AWorktreesWorkingViewReadsItsDisk) {
  repo_.git("worktree add -q ../demo-wt -b side");
  GitRepo wt(code() / "demo-wt", false);
  wt.write("src/conf.rs", "fn parse() -> Conf { unsaved_marker }\n");
  const json r = search("q=unsaved_marker&kind=working&key=demo-wt");
  EXPECT_EQ(paths(r), V{"src/conf.rs"});
  // The main checkout has no such change.
  EXPECT_EQ(paths(search("q=unsaved_marker&kind=working")), V{});
}

TEST_F(SearchView, AnEmptyQueryReadsNoFile) {
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  const json r = search("q=%20&kind=tree&key=" + second_);
  EXPECT_EQ(r["files"], json::array());
  EXPECT_EQ(r["took_ms"], 0);
  // The view itself was listed through the recorder; no file was read.
  EXPECT_GT(recorder.calls().size(), 0u);
  for (const testing::GitCall& c : recorder.calls()) {
    for (const std::string& a : c.args) {
      EXPECT_TRUE(a != "cat-file" && a != "show") << "a file was read";
    }
  }
}

}  // namespace
}  // namespace qm::api
