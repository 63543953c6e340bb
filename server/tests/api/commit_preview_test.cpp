// GET /api/r/{slug}/commit/preview over real HTTP: the commit's record, all its
// files, excerpts of at most twelve spread over them, each cut to 24 rows, and
// which spellings of an id are kept in the commit cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/view_fixture.h"
#include "support/exec_fake_programs.h"

namespace qm::api {
namespace {

using nlohmann::json;

class CommitPreview : public testing::ViewFixture {
 protected:
  testing::HttpReply preview(const std::string& sha, const std::string& slug = "v") {
    return call("GET", "/api/r/" + slug + "/commit/preview?sha=" + sha);
  }
  json preview_json(const std::string& sha) {
    const auto reply = preview(sha);
    EXPECT_EQ(reply.status, 200) << sha << ": " << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : json::object();
  }
  // A commit on main adding `count` files f00.txt, f01.txt, ... of one line each.
  std::string commit_files(int count) {
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.txt", i);
      repo_.write(name, "file " + std::to_string(i) + "\n");
    }
    return repo_.commit_all(std::to_string(count) + " files");
  }
  static std::vector<std::string> excerpt_paths(const json& body) {
    std::vector<std::string> out;
    for (const json& e : body["excerpts"]) out.push_back(e["path"]);
    return out;
  }
};

TEST_F(CommitPreview, RecordFilesAndExcerpts) {
  const auto reply = preview(feature_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(testing::keys_of(reply.body),
            (std::vector<std::string>{"info", "files", "excerpts", "truncated"}));
  const json body = json::parse(reply.body);
  EXPECT_EQ(body["info"]["sha"], feature_);
  EXPECT_EQ(body["info"]["subject"], "feature");
  EXPECT_EQ(body["info"]["adds"], 5);
  EXPECT_EQ(body["info"]["parents"], json::array({root_}));
  EXPECT_EQ(body["files"], json::parse(R"([
      {"path":"a.txt","status":"modified","adds":3,"dels":3},
      {"path":"b.py","status":"added","adds":2}])"));
  EXPECT_TRUE(body["truncated"].is_null());
  ASSERT_EQ(body["excerpts"].size(), 2u);
  EXPECT_EQ(testing::keys_of(nlohmann::ordered_json::parse(reply.body)["excerpts"][1].dump()),
            (std::vector<std::string>{"path", "status", "adds", "rows", "omitted_rows",
                                      "omitted_after"}));
  EXPECT_EQ(body["excerpts"][1]["rows"], json::parse(R"([{"k":"hunk","t":"@@ -0,0 +1,2 @@"},
      {"k":"add","n":1,"t":"x = 1"},{"k":"add","n":2,"t":"y = 2"}])"));

  // Files of 23 and 24 lines: 24 rows shown whole, 25 cut to 16 and 8.
  repo_.write("whole.txt", testing::numbered_lines(1, 23));
  repo_.write("cut.txt", testing::numbered_lines(1, 24));
  const json cut = preview_json(repo_.commit_all("two lengths"));
  ASSERT_EQ(cut["excerpts"].size(), 2u);
  const json& first = cut["excerpts"][0];  // cut.txt sorts first
  EXPECT_EQ(first["path"], "cut.txt");
  ASSERT_EQ(first["rows"].size(), 24u);
  EXPECT_EQ(first["rows"][15]["n"], 15);
  EXPECT_EQ(first["rows"][16]["n"], 17);
  EXPECT_EQ(first["omitted_rows"], 1);
  EXPECT_EQ(first["omitted_after"], 16);
  const json& whole = cut["excerpts"][1];
  EXPECT_EQ(whole["rows"].size(), 24u);
  EXPECT_EQ(whole["omitted_rows"], 0);
  EXPECT_EQ(whole["omitted_after"], 0);
}

TEST_F(CommitPreview, TwelveExcerptsSpreadOverManyFiles) {
  struct Case {
    int files;
    std::vector<std::string> excerpted;
  };
  const Case cases[] = {
      {12,
       {"f00.txt", "f01.txt", "f02.txt", "f03.txt", "f04.txt", "f05.txt", "f06.txt", "f07.txt",
        "f08.txt", "f09.txt", "f10.txt", "f11.txt"}},
      {13,
       {"f00.txt", "f01.txt", "f02.txt", "f03.txt", "f04.txt", "f05.txt", "f06.txt", "f07.txt",
        "f08.txt", "f09.txt", "f10.txt", "f12.txt"}},
      {100,
       {"f00.txt", "f09.txt", "f18.txt", "f27.txt", "f36.txt", "f45.txt", "f54.txt", "f63.txt",
        "f72.txt", "f81.txt", "f90.txt", "f99.txt"}},
  };
  for (const Case& c : cases) {
    repo_.git("checkout -q -B many" + std::to_string(c.files) + " " + main_);
    const json body = preview_json(commit_files(c.files));
    EXPECT_EQ(body["files"].size(), static_cast<std::size_t>(c.files));
    EXPECT_EQ(excerpt_paths(body), c.excerpted) << c.files << " files";
  }
}

TEST_F(CommitPreview, IdsAreCheckedFirstAndKeptOnlyWhenTheyNameTheirCommit) {
  const std::string bad = "commit must be a hexadecimal object ID";
  for (const std::string& sha :
       std::vector<std::string>{"abcdef", std::string(65, 'a'), "abcdefg", "abcdef1%20", "main"}) {
    const auto reply = preview(sha, "nope");
    EXPECT_EQ(reply.status, 400) << sha;
    EXPECT_EQ(json::parse(reply.body)["detail"], bad) << sha;
  }
  EXPECT_EQ(preview(feature_.substr(0, 7), "nope").status, 404);
  EXPECT_EQ(json::parse(preview(std::string(40, 'e')).body)["kind"], "git");

  // An abbreviation and an upper-case id are kept under their own spelling.
  const auto& cache = repo_of("v")->commit_cache;
  const std::string upper = [&] {
    std::string id = root_;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  }();
  for (const std::string& sha : {feature_.substr(0, 7), upper}) {
    preview_json(sha);
    EXPECT_TRUE(cache.contains(sha)) << sha;
  }
  // A branch named like an abbreviation of another commit: git reads the branch,
  // so the answer is served but not kept under that name.
  const std::string shadow = feature_.substr(0, 9);
  repo_.git("branch " + shadow + " " + main_);
  EXPECT_EQ(preview_json(shadow)["info"]["sha"], main_);
  EXPECT_FALSE(cache.contains(shadow));
}

}  // namespace
}  // namespace qm::api
