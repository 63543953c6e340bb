// The diff vocabulary byte for byte: rows, files, a commit read from a real
// scripted repository, and each entry with a value and as null.
#include "api/diff_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cache/cache.h"
#include "cache/stats_json.h"
#include "git/history.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::diff_json {
namespace {

using diff::LineKind;
using diff::Row;
using diff::Segment;
using json_fields::JsonObject;

std::string row_json(const Row& row) {
  std::string out;
  write_row(out, row);
  return out;
}

// The object a writer's entries make on their own.
std::string object_of(const std::function<void(JsonObject&)>& write) {
  std::string out;
  JsonObject obj = json_fields::begin_object(out);
  write(obj);
  json_fields::end_object(obj);
  return out;
}

TEST(DiffJson, RowsKeepTheirKeyOrderAndLeaveAbsentKeysOut) {
  const std::string id(40, 'a');
  EXPECT_EQ(row_json(Row{LineKind::Hunk, {}, {}, std::string("@@ -1,2 +1,2 @@"), {}}),
            R"({"k":"hunk","t":"@@ -1,2 +1,2 @@"})");
  EXPECT_EQ(row_json(Row{LineKind::Add, {}, 3, std::string("x"), id}),
            R"({"k":"add","n":3,"t":"x","b":")" + id + R"("})");
  EXPECT_EQ(row_json(Row{LineKind::Add, {}, 3, std::string("x"), {}}),
            R"({"k":"add","n":3,"t":"x"})");
  EXPECT_EQ(row_json(Row{LineKind::Del,
                         5,
                         {},
                         std::vector<Segment>{{false, "let a = "}, {true, "1"}, {false, ";"}},
                         {}}),
            R"({"k":"del","o":5,"t":[[0,"let a = "],[1,"1"],[0,";"]]})");
  EXPECT_EQ(row_json(Row{LineKind::Ctx, 7, 8, std::string("q\"\\\t\u00e9"), {}}),
            "{\"k\":\"ctx\",\"o\":7,\"n\":8,\"t\":\"q\\\"\\\\\\t\u00e9\"}");
  EXPECT_EQ(row_json(Row{LineKind::Meta, {}, {}, std::vector<Segment>{}, {}}),
            R"({"k":"meta","t":[]})");
  std::string rows;
  write_rows(rows, {});
  EXPECT_EQ(rows, "[]");
}

TEST(DiffJson, FilesCarryOnlyWhatTheyHave) {
  diff::DiffFile renamed{"new.txt", std::string("old.txt"), diff::FileStatus::Renamed, 0, 0, false,
                         {}};
  EXPECT_EQ(object_of([&](JsonObject& o) { write_diff_file(o, renamed, renamed.status); }),
            R"({"path":"new.txt","old_path":"old.txt","status":"renamed"})");
  diff::DiffFile image{"img.png", {}, diff::FileStatus::Added, 0, 0, true, {}};
  EXPECT_EQ(object_of([&](JsonObject& o) { write_diff_file(o, image, image.status); }),
            R"({"path":"img.png","status":"added","binary":true})");
  diff::DiffFile changed{"a.c", {}, diff::FileStatus::Modified, 2, 1, false, {}};
  EXPECT_EQ(object_of([&](JsonObject& o) { write_diff_file(o, changed, std::nullopt); }),
            R"({"path":"a.c","adds":2,"dels":1})");
}

TEST(DiffJson, ARootCommitFromARealRepository) {
  testing::use_fixture_git_environment();
  testing::TempDir tmp;
  testing::GitRepo repo(tmp / "r");
  repo.write("a.txt", "1\n2\n");
  const std::string sha = repo.commit_all("first");
  const git::CommitInfo commit = git::commit_info(repo.path(), sha);
  std::string out;
  write_commit(out, commit);
  EXPECT_EQ(out, R"({"sha":")" + sha + R"(","short":")" + repo.git("rev-parse --short HEAD") +
                     R"(","author":"Ada","date":"2024-01-01T00:01:00+00:00","subject":"first",)"
                     R"("body":"","adds":2,"dels":0,"parents":[],"via_merge":false})");
}

TEST(DiffJson, EachEntryWithAValueAndAsNull) {
  git::CommitInfo c{"s", "h", "A", "d", "x", "y", -1, 2, {"p1", "p2"}, true};
  EXPECT_EQ(object_of([&](JsonObject& o) { write_commits_field(o, std::vector{c}); }),
            R"({"commits":[{"sha":"s","short":"h","author":"A","date":"d","subject":"x",)"
            R"("body":"y","adds":-1,"dels":2,"parents":["p1","p2"],"via_merge":true}]})");
  EXPECT_EQ(object_of([&](JsonObject& o) { write_commits_field(o, {}); }), R"({"commits":[]})");

  std::vector<diff::DiffFile> files(2);
  files[0].path = "a";
  files[0].rows = {Row{LineKind::Add, {}, 1, std::string("x"), {}}};
  files[1].path = "b";
  EXPECT_EQ(object_of([&](JsonObject& o) { write_rows_by_path(o, files); }),
            R"({"rows":{"a":[{"k":"add","n":1,"t":"x"}],"b":[]}})");
  EXPECT_EQ(object_of([&](JsonObject& o) { write_rows_by_path(o, {}); }), R"({"rows":{}})");

  EXPECT_EQ(object_of([&](JsonObject& o) { write_index_field(o, index::IndexState{}); }),
            R"({"index":{"generation":0,"files_total":0,"files_indexed":0,"bytes_indexed":0,)"
            R"("last_scan_ms":0,"last_scan_at":null,"partial":false,"first_scan_done":false}})");
  EXPECT_EQ(object_of([&](JsonObject& o) { write_index_field(o, std::nullopt); }),
            R"({"index":null})");
  EXPECT_EQ(object_of([&](JsonObject& o) {
              write_stale_base_field(o, StaleBase{"origin/main", 3});
            }),
            R"({"stale_base":{"upstream":"origin/main","behind":3}})");
  EXPECT_EQ(object_of([&](JsonObject& o) { write_stale_base_field(o, std::nullopt); }),
            R"({"stale_base":null})");
  EXPECT_EQ(object_of([&](JsonObject& o) { write_truncation_field(o, diff::Truncation::Timeout); }),
            R"({"truncated":"timeout"})");
  EXPECT_EQ(object_of([&](JsonObject& o) { write_truncation_field(o, std::nullopt); }),
            R"({"truncated":null})");
  git::GitOperation merge{"merge", "Merge in progress", std::string("Merge x")};
  EXPECT_EQ(object_of([&](JsonObject& o) { write_operation_field(o, merge); }),
            R"({"operation":{"kind":"merge","label":"Merge in progress","message":"Merge x"}})");
  merge.message.reset();
  EXPECT_EQ(object_of([&](JsonObject& o) { write_operation_field(o, merge); }),
            R"({"operation":{"kind":"merge","label":"Merge in progress"}})");
  EXPECT_EQ(object_of([&](JsonObject& o) { write_operation_field(o, std::nullopt); }),
            R"({"operation":null})");
  const std::vector<PreviewLine> lines = {
      PreviewLine{LineKind::Del, 11, {}, std::string("a"), false},
      PreviewLine{LineKind::Add, {}, 11, std::vector<Segment>{{true, "b"}}, true}};
  EXPECT_EQ(object_of([&](JsonObject& o) { write_lines_field(o, lines); }),
            R"({"lines":[{"k":"del","o":11,"t":"a","highlighted":false},)"
            R"({"k":"add","n":11,"t":[[1,"b"]],"highlighted":true}]})");
}

TEST(CacheStatsJson, OneCacheAsTheValueOfItsKey) {
  cache::Cache<std::string> cache(100);
  cache.insert("a", std::make_shared<const std::string>("x"), 40);
  cache.get("a");
  cache.get("b");
  EXPECT_EQ(object_of([&](JsonObject& o) {
              cache::write_stats(o, "diff_cache", cache.stats());
              cache::write_stats(o, "empty", cache::Cache<std::string>(0).stats());
            }),
            R"({"diff_cache":{"entries":1,"bytes":40,"budget":100,"hits":1,"misses":1},)"
            R"("empty":{"entries":0,"bytes":0,"budget":0,"hits":0,"misses":0}})");
}

}  // namespace
}  // namespace qm::diff_json
