// GET /api/r/{slug}/rows and /rows/full over real HTTP: rows with blame for
// committed views (kept a year), whole files for tree and disk views, the
// working tree's rows, whole-file expansion of tracked, renamed and untracked
// files, and every refusal in its order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/view_fixture.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::kImmutable;

// Each test builds a query string, sends it over HTTP to the repository "v" and compares the rows,
// status and cache-control header with exact values. rows() hands back the raw reply, for headers
// and refusals, and rows_json() goes through it to get the parsed body of a 200. The tests edit
// repo_ between requests with commits, uncommitted writes, a rename and a stopped rebase. Disk and
// working views read whatever the last write left, so the order of steps inside a test matters.
class Rows : public testing::ViewFixture {
 protected:
  testing::HttpReply rows(const std::string& query, const std::string& which = "rows") {
    return call("GET", "/api/r/v/" + which + "?" + query);
  }
  json rows_json(const std::string& query, const std::string& which = "rows") {
    const auto reply = rows(query, which);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : json::object();
  }
};

TEST_F(Rows, CommittedRowsCarryBlameAndAreKeptAYear) {
  const auto reply = rows("kind=commit&path=a.txt&head=" + feature_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("cache-control"), kImmutable);
  const json body = json::parse(reply.body);
  EXPECT_EQ(testing::keys_of(reply.body), (std::vector<std::string>{"path", "rows", "lang"}));
  EXPECT_EQ(body["lang"], "plaintext");
  // The counts keep the loop from passing on an empty list, or on one that holds only context
  // rows.
  int adds = 0, dels = 0;
  for (const json& row : body["rows"]) {
    if (row["k"] == "add") {
      ++adds;
      // An added line is blamed on the commit that brought it in, a deleted one on the commit it
      // came from, here the root.
      EXPECT_EQ(row["b"], feature_) << row.dump();
    } else if (row["k"] == "del") {
      ++dels;
      EXPECT_EQ(row["b"], root_) << row.dump();
    } else {
      EXPECT_FALSE(row.contains("b")) << row.dump();
    }
  }
  EXPECT_EQ(adds, 3);
  EXPECT_EQ(dels, 3);

  // A branch view's rows: the same file between the base and head ids; an
  // upper-case id gives the same rows; "branch" changes nothing.
  std::string upper = feature_;
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json branch = rows_json("kind=branch&path=a.txt&head=" + feature_ + "&base=" + root_);
  EXPECT_EQ(branch["rows"], body["rows"]);
  EXPECT_EQ(rows_json("kind=branch&path=a.txt&branch=x&head=" + upper + "&base=" + root_)["rows"],
            body["rows"]);

  // A root commit: blame at the commit, no base.
  const json root = rows_json("kind=commit&path=README.md&head=" + root_);
  // The raw string is closed and reopened around root_ to splice the id into the expected JSON.
  EXPECT_EQ(root["rows"], json::parse(R"([{"k":"hunk","t":"@@ -0,0 +1 @@"},
      {"k":"add","n":1,"t":"hello","b":")" +
                                      root_ + R"("}])"));
}

TEST_F(Rows, WholeFilesAndTheWorkingTree) {
  repo_.write("logo.bin", std::string("\x89PNG\0\0", 6));
  repo_.write("big.txt", std::string((4 << 20) + 1, 'x'));
  const std::string head = repo_.commit_all("more");
  const json tree = rows_json("kind=tree&path=README.md&head=" + head);
  EXPECT_EQ(tree["rows"], json::parse(R"([{"k":"ctx","n":1,"t":"hello again"}])"));
  EXPECT_EQ(rows("kind=tree&path=README.md&head=" + head).header("cache-control"), kImmutable);
  // Written but not committed: the tree view above read "hello again" from the commit, while the
  // disk view must now give this text.
  repo_.write("README.md", "on disk\n");
  const auto disk = rows("kind=disk&path=README.md");
  EXPECT_EQ(json::parse(disk.body)["rows"], json::parse(R"([{"k":"ctx","n":1,"t":"on disk"}])"));
  EXPECT_EQ(disk.header("cache-control"), "no-store");

  repo_.write("new.txt", "fresh\n");
  const auto working = rows("kind=working&path=new.txt");
  EXPECT_EQ(working.header("cache-control"), "no-store");
  // An untracked file comes as added lines alone, with no hunk row before them.
  EXPECT_EQ(json::parse(working.body)["rows"], json::parse(R"([{"k":"add","n":1,"t":"fresh"}])"));
  const json changed = rows_json("kind=working&path=README.md");
  for (const json& row : changed["rows"]) EXPECT_FALSE(row.contains("b")) << row.dump();
  // One line replaced by another: the hunk header, one deleted row and one added row.
  EXPECT_EQ(changed["rows"].size(), 3u);
}

TEST_F(Rows, RefusalsInTheirOrder) {
  // The explicit length 6 keeps the two NUL bytes, where a plain C string would end after "PNG".
  // The file is committed so that a tree view can ask for it.
  repo_.write("logo.bin", std::string("\x89PNG\0\0", 6));
  const std::string head = repo_.commit_all("binary");
  // 4 * 1048576 + 1 = 4194305 bytes, one over 4 MiB, so size and limit both print as 4.0 MB. It is
  // written after the commit and exists only on disk.
  repo_.write("big.txt", std::string((4 << 20) + 1, 'x'));
  const std::string upper_head = [&] {
    std::string id = head;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  }();
  struct Case {
    std::string which, query;
    int status;
    std::string detail;
  };
  const std::string bad_ids = "head and base must be resolved object ids";
  const std::string whole = "this view already shows whole files \u2014 nothing to expand";
  // With both ids missing, rows names head first and rows/full names base first; the next two
  // cases supply one id and expect the other to be named. Kinds are matched with case. Ids are
  // refused for length (6 or 65 digits) or for a character that is not hex, as in 39 good digits
  // and a "g". The upper-case head passes that check, so its request gets as far as the 415 for
  // the binary file.
  const Case cases[] = {
      {"rows", "kind=branch&path=a.txt", 400, "head is required"},
      {"rows/full", "kind=branch&path=a.txt", 400, "base is required"},
      {"rows", "kind=branch&path=a.txt&head=" + feature_, 400, "base is required"},
      {"rows/full", "kind=branch&path=a.txt&base=" + root_, 400, "head is required"},
      {"rows", "kind=commit&path=a.txt", 400, "head is required"},
      {"rows", "kind=Commit&path=a.txt", 400, "unknown view kind 'Commit'"},
      {"rows", "kind=commit&path=a.txt&head=abcdef", 400, bad_ids},
      {"rows", "kind=commit&path=a.txt&head=" + std::string(65, 'a'), 400, bad_ids},
      {"rows", "kind=commit&path=a.txt&head=" + feature_.substr(0, 39) + "g", 400, bad_ids},
      {"rows/full", "kind=commit&path=a.txt&head=" + feature_ + "&base=xyz1234", 400, bad_ids},
      {"rows", "kind=commit&path=x&head=" + feature_, 404, "no such file in this diff: x"},
      {"rows", "kind=tree&path=logo.bin&head=" + upper_head, 415,
       "binary or unreadable file: logo.bin"},
      {"rows", "kind=disk&path=big.txt", 415,
       "Too large to show: 4.0 MB. Files over 4.0 MB are listed but not opened."},
      {"rows", "kind=disk&path=gone.txt", 415, "This file is no longer on disk."},
      {"rows", "kind=working&key=../..&path=a.txt", 404, "no worktree '../..' in this repo"},
      {"rows/full", "kind=tree&path=a.txt&head=" + head, 400, whole},
      {"rows/full", "kind=disk&path=a.txt", 400, whole},
      {"rows/full", "kind=working&path=nothing.txt", 404, "binary or missing file: nothing.txt"},
      {"rows/full", "kind=commit&path=nothing.txt&head=" + feature_, 404,
       "binary or missing file: nothing.txt"},
  };
  for (const Case& c : cases) {
    const auto reply = rows(c.query, c.which);
    EXPECT_EQ(reply.status, c.status) << c.which << "?" << c.query << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body)["detail"], c.detail) << c.which << "?" << c.query;
    // Refusals must not be cached, even where the ids in the query would let a good reply be kept.
    EXPECT_EQ(reply.header("cache-control"), "no-store") << c.query;
  }
  const auto missing = rows("kind=commit&head=" + feature_);
  EXPECT_EQ(missing.status, 400);
  // This refusal is plain text, so it is not parsed as JSON; rfind from position 0 can match only
  // at the start.
  EXPECT_EQ(missing.body.rfind("Failed to deserialize query string: ", 0), 0u) << missing.body;
  // The kind is wrong too, yet the answer is 404: the repository is looked up before the kind is
  // checked.
  EXPECT_EQ(call("GET", "/api/r/nope/rows?kind=Commit&path=a").status, 404);
}

TEST_F(Rows, FullRowsShowWholeFiles) {
  const json full =
      rows_json("kind=branch&path=a.txt&head=" + feature_ + "&base=" + root_, "rows/full");
  EXPECT_EQ(full["rows"].size(), 1u + 20 + 3);  // the hunk, 17 kept and 3 changed lines each side
  EXPECT_EQ(rows("kind=commit&path=b.py&head=" + feature_, "rows/full").header("cache-control"),
            "no-store");
  // A commit without a base: the whole file as added.
  const json added = rows_json("kind=commit&path=a.txt&head=" + feature_, "rows/full");
  EXPECT_EQ(added["rows"].size(), 21u);
  EXPECT_EQ(added["rows"][1], json::parse(R"({"k":"add","n":1,"t":"line 1"})"));

  // A renamed file keeps its old side.
  repo_.git("checkout -q feature");
  // Only the last line differs from the committed a.txt, which leaves the two files similar enough
  // for git to pair them as a rename.
  repo_.git("mv a.txt moved.txt");
  repo_.write("moved.txt", testing::numbered_lines(1, 9) + "ten\neleven\ntwelve\n" +
                               testing::numbered_lines(13, 19) + "line twenty\n");
  const std::string moved = repo_.commit_all("move");
  const json renamed =
      rows_json("kind=commit&path=moved.txt&head=" + moved + "&base=" + feature_, "rows/full");
  // Not wholly added: 19 kept lines, one changed, after the hunk header.
  EXPECT_EQ(renamed["rows"].size(), 22u) << renamed.dump();
  // Both "o" and "n" are set, so the line was matched with the old path. Without the rename there
  // would be 21 rows: the header and 20 added lines.
  EXPECT_EQ(renamed["rows"][1], json::parse(R"({"k":"ctx","o":1,"n":1,"t":"line 1"})"));

  // The working tree: a tracked change in full, an untracked file cut at 6000 rows.
  repo_.write("README.md", "changed\n");
  const json tracked = rows_json("kind=working&path=README.md", "rows/full");
  EXPECT_EQ(tracked["rows"].size(), 3u);
  std::string many;
  for (int i = 1; i <= 10000; ++i) many += std::to_string(i) + "\n";
  repo_.write("many.txt", many);
  const json cut = rows_json("kind=working&path=many.txt", "rows/full");
  ASSERT_EQ(cut["rows"].size(), 6001u);
  EXPECT_EQ(cut["rows"][5999], json::parse(R"({"k":"add","n":6000,"t":"6000"})"));
  EXPECT_EQ(cut["rows"][6000], json::parse(R"({"k":"meta","t":"\u2026 file truncated"})"));

  // During a rebase: busy with its label.
  repo_.write("README.md", "feature's readme\n");
  // Committing leaves the tree clean, since git will not start a rebase over uncommitted changes
  // to tracked files.
  repo_.commit_all("readme on feature");
  // The rebase has to stop partway, as that is what makes the repository busy. It comes last
  // because the repository stays in that state.
  ASSERT_NE(repo_.try_git("rebase main").exit_code, 0);
  const auto busy = rows("kind=working&path=README.md", "rows/full");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"detail":"repo busy: Rebase in progress","kind":"busy"})");
}

}  // namespace
}  // namespace qm::api
