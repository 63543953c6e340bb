// An agent's review submission and its added comments over real HTTP, on a
// real git repository (a.txt = "line 1" … "line 100" at C1) and a real
// database file: the order of refusals, what one request stores (all of it or
// nothing), the author's hold on its review, the checks made again inside the
// write, the view on disk kept inside the checkout, and a hostile body.
#include "api/reviews/review_submit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/reviews_fixture.h"
#include "sqlite/connection.h"
#include "store/fresh_id.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::expect_error;
using testing::expect_plain;
using testing::HttpReply;

std::string numbered(int n, const std::string& word = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += word + " " + std::to_string(i) + "\n";
  return out;
}

class Submissions : public testing::TwoRepoReviewsTest {
 protected:
  explicit Submissions(std::optional<std::chrono::milliseconds> busy_timeout = {})
      : TwoRepoReviewsTest(busy_timeout), repo(s.state()->config->code_root / "agent") {
    repo.write("a.txt", numbered(100));
    repo.write("b.txt", "b\n");
    repo.write("empty.txt", "");
    c1 = repo.commit_all("first");
    agent = s.watch("agent");
  }
  std::string in(const std::string& tail) { return "/api/r/" + agent + tail; }
  json commit_view() const { return {{"kind", "commit"}, {"key", c1}}; }
  HttpReply submit(json body, const std::string& slug_path = "") {
    if (!body.contains("view")) body["view"] = commit_view();
    if (!body.contains("author")) body["author"] = "bot-1";
    return s.post(slug_path.empty() ? in("/reviews/submit") : slug_path, body.dump());
  }
  HttpReply add(const std::string& review, const json& body) {
    return s.post(in("/reviews/" + review + "/comments"), body.dump());
  }
  // `n` comments on the whole of a file: they read nothing.
  static json file_comments(int n) {
    json out = json::array();
    for (int i = 0; i < n; ++i) out.push_back({{"file", "f" + std::to_string(i)}, {"body", "b"}});
    return out;
  }
  std::string rows() {
    return s.value(
        "SELECT (SELECT COUNT(*) FROM review) || ' ' || (SELECT COUNT(*) FROM comment)"
        " || ' ' || (SELECT COUNT(*) FROM review_comment)");
  }
  testing::GitRepo repo;
  std::string c1;
  std::string agent;
};

TEST_F(Submissions, ChecksComeInOrderBeforeTheRepositoryIsLookedUp) {
  const std::string before = tables();
  const std::string author_error =
      "author must be a name of 1-64 characters identifying the reviewing agent";
  // The limit counts characters: 65 two-byte letters are one too many.
  std::string e65;
  for (int i = 0; i < 65; ++i) e65 += "é";
  struct Case {
    json body;
    std::string detail;
  };
  const Case cases[] = {
      {{{"author", std::string(65, 'a')}}, author_error},
      {{{"author", e65}}, author_error},
      {{{"author", "  "}}, author_error},
      {{{"author", ""}}, author_error},
      {{{"author", " HUMAN "}}, author_error},
      {{{"author", "Human"}}, author_error},
      {{{"author", "human"}, {"comments", file_comments(501)}, {"decision", "nope"}}, author_error},
      {{{"comments", file_comments(501)}, {"decision", "nope"}},
       "at most 500 comments per request"},
      {{{"comments", file_comments(3)}, {"decision", "nope"}}, "unknown decision 'nope'"},
      {{{"decision", "Approved"}}, "unknown decision 'Approved'"},
      {{{"decision", " nope "}}, "unknown decision 'nope'"},
      {{{"view", {{"kind", "working"}}}, {"decision", " "}},
       "this view cannot be reviewed — its content can change between requests"},
      {{{"view", {{"kind", "Working"}}}}, "unknown view kind 'Working'"},
  };
  for (const Case& c : cases) {
    for (const std::string& target :
         {in("/reviews/submit"), std::string("/api/r/x/reviews/submit")}) {
      const HttpReply reply = submit(c.body, target);
      EXPECT_EQ(reply.status, 400) << c.body << ": " << reply.body;
      EXPECT_EQ(json::parse(reply.body).at("detail"), c.detail) << c.body;
    }
  }
  expect_error(submit(json::object(), "/api/r/x/reviews/submit"), 404, "no such repo 'x'",
               "not_found");
  expect_plain(s.post(in("/reviews/submit"), json({{"author", "bot"}}).dump()), 422);
  expect_plain(s.post(in("/reviews/submit"), json({{"view", commit_view()}}).dump()), 422);
  expect_plain(submit({{"comments", {{{"file", "a.txt"}, {"body", "b"}, {"line", 1.5}}}}}), 422);
  expect_plain(
      submit({{"comments", {{{"file", "a.txt"}, {"body", "b"}, {"line", 9223372036854775808u}}}}}),
      422);
  EXPECT_EQ(tables(), before);
}

TEST_F(Submissions, ASubmissionIsStoredWholeAsTheAgentsOwnReview) {
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "é";
  const std::string before_pointers = s.sql("SELECT * FROM active_review");
  for (const std::string& name : {std::string(64, 'a'), e64, std::string("humans")}) {
    ok(submit({{"author", name}}));
  }
  const json bare = ok(submit({{"comments", nullptr}}));
  EXPECT_EQ(bare.at("comment_count"), 0);

  const json r = ok(submit({{"author", "  bot-1 "},
                            {"title", " T "},
                            {"decision", " approved "},
                            {"comments", file_comments(500)}}));
  EXPECT_EQ(r.at("author"), "bot-1");
  EXPECT_EQ(r.at("title"), "T");
  EXPECT_EQ(r.at("decision"), "approved");
  EXPECT_EQ(r.at("status"), "active");
  EXPECT_FALSE(r.at("is_active_target"));
  EXPECT_EQ(r.at("comment_count"), 500);
  EXPECT_EQ(r.at("unresolved_count"), 500);
  EXPECT_EQ(r.at("last_activity_at"), r.at("created_at"));
  EXPECT_EQ(r.at("view"), json({{"kind", "commit"}, {"key", c1}, {"branch", nullptr}}));
  std::set<std::string> times = {r.at("created_at")};
  std::set<std::string> authors;
  for (const auto& row : r.at("rows")) {
    times.insert(row.at("created_at").get<std::string>());
    authors.insert(row.at("author").get<std::string>());
    EXPECT_EQ(row.at("thread"), json::array());
  }
  EXPECT_EQ(times.size(), 1u);
  EXPECT_EQ(authors, std::set<std::string>{"bot-1"});
  EXPECT_EQ(s.sql("SELECT * FROM active_review"), before_pointers);

  const json blank = ok(submit({{"title", "  "}, {"decision", ""}}));
  EXPECT_TRUE(blank.at("title").is_null());
  EXPECT_TRUE(blank.at("decision").is_null());

  // A person's comment on the view goes elsewhere, and starts its own review.
  const json page = {{"view", commit_view()}, {"file", "a.txt"}, {"side", "new"}, {"body", "p"}};
  const std::string mine = ok(s.post(in("/comments"), page.dump())).at("id");
  EXPECT_NE(review_of(mine), r.at("id").get<std::string>());
  const json act = ok(s.get(in("/active-review?kind=commit&key=" + c1)));
  EXPECT_NE(act.at("review_id"), r.at("id"));
}

TEST_F(Submissions, AddedCommentsJoinOnlyTheAuthorsOpenReview) {
  const json r = ok(submit({{"author", "bot-1"},
                            {"title", "T"},
                            {"decision", "approved"},
                            {"comments", file_comments(3)}}));
  const std::string id = r.at("id");
  json more = file_comments(2);
  more[1] = {
      {"file", "a.txt"}, {"side", "old"}, {"line", 4}, {"anchor_text", "gone"}, {"body", "o"}};

  const json after = ok(add(id, {{"author", " bot-1\n"}, {"comments", more}}));
  EXPECT_EQ(after.at("comment_count"), 5);
  for (const char* same :
       {"status", "title", "decision", "author", "last_activity_at", "created_at"}) {
    EXPECT_EQ(after.at(same), r.at(same)) << same;
  }
  EXPECT_EQ(s.value("SELECT COUNT(DISTINCT created_at) || ' ' || group_concat(DISTINCT author)"
                    " FROM (SELECT * FROM comment ORDER BY rowid DESC LIMIT 2)"),
            "1 bot-1");

  const std::string page_review = review_of(comment("main", other));
  const std::string before = tables();
  struct Case {
    std::string review;
    json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {id,
       {{"author", "BOT-1"}, {"comments", more}},
       403,
       "only the agent that created a review can add comments to it"},
      {id, {{"author", ""}, {"comments", json::array()}}, 400, "author is required"},
      {id, {{"author", " "}, {"comments", more}}, 400, "author is required"},
      {id, {{"author", "bot-1"}, {"comments", json::array()}}, 400, "no comments to add"},
      {id,
       {{"author", "bot-1"}, {"comments", file_comments(501)}},
       400,
       "at most 500 comments per request"},
      {"nothing", {{"author", "bot-1"}, {"comments", more}}, 404, "no such review"},
      {page_review, {{"author", "bot-1"}, {"comments", more}}, 404, "no such review"},
      // One bad comment among good ones: none is added.
      {id,
       {{"author", "bot-1"},
        {"comments", {more[0], {{"file", "a.txt"}, {"side", "old"}, {"body", "x"}}, more[1]}}},
       400,
       "a.txt: an 'old' side comment needs both 'line' and 'anchor_text'"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = add(c.review, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump().substr(0, 200) << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("detail"), c.detail);
  }
  expect_plain(add(id, {{"author", "bot-1"}}), 422);
  expect_plain(add(id, {{"comments", more}}), 422);
  EXPECT_EQ(tables(), before);
}

TEST_F(Submissions, ReviewsNotOpenToTheAuthorRefuseItsComments) {
  const json c = file_comments(1);
  auto submitted = [&] { return ok(submit({{"comments", c}})).at("id").get<std::string>(); };
  const std::string archived = submitted();
  ok(s.patch(in("/reviews/" + archived), R"({"archived":true})"));
  const std::string merged = submitted();
  ok(s.post(in("/reviews/merge"), json({{"a", merged}, {"b", submitted()}}).dump()));
  // A review a person started through a comment has no author.
  const json page = {{"view", commit_view()}, {"file", "a.txt"}, {"side", "file"}, {"body", "p"}};
  const std::string page_review = review_of(ok(s.post(in("/comments"), page.dump())).at("id"));
  const std::string merge_review = s.value("SELECT id FROM review WHERE view_kind = 'merge'");

  const std::string before = tables();
  const std::string forbidden = "only the agent that created a review can add comments to it";
  struct Case {
    std::string review, author;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {archived, "bot-1", 409, "this review is archived and cannot take new comments"},
      {merged, "bot-1", 409, "this review is merged_away and cannot take new comments"},
      {archived, "bot-2", 403, forbidden},
      {page_review, "bot-1", 403, forbidden},
      {page_review, "human", 403, forbidden},
      {merge_review, "bot-1", 403, forbidden},
  };
  for (const Case& k : cases) {
    const HttpReply reply = add(k.review, {{"author", k.author}, {"comments", c}});
    EXPECT_EQ(reply.status, k.status) << k.review << " " << k.author << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("detail"), k.detail);
  }
  EXPECT_EQ(tables(), before);
}

TEST_F(Submissions, AReviewClosedWhileTheFilesAreReadTakesNoComment) {
  // Each late comment is on a file not read before: reading it is the view's
  // one git run (the commit is resolved from what is already known).
  const std::pair<std::string, std::string> cases[] = {{"archive", "b.txt"}, {"merge", "a.txt"}};
  for (const auto& [closing, file] : cases) {
    SCOPED_TRACE(closing);
    const std::string id = ok(submit({{"comments", file_comments(1)}})).at("id");
    const std::string partner = ok(submit(json::object())).at("id");
    const std::string before = s.value("SELECT COUNT(*) FROM comment");
    testing::GitRecorder recorder;
    testing::ScopedPath path(recorder.bin_dir());
    recorder.hold();
    const std::size_t started = recorder.started();
    // Named in the capture: clang 14 cannot capture a structured binding.
    auto adding = std::async(std::launch::async, [&, &late_file = file] {
      return add(id, {{"author", "bot-1"},
                      {"comments", {{{"file", late_file}, {"line", 1}, {"body", "late"}}}}});
    });
    // The author and status were checked; the view's git work (the read of the
    // file) is held.
    ASSERT_TRUE(testing::eventually([&] { return recorder.started() > started; }));
    if (closing == "archive") {
      ok(s.patch(in("/reviews/" + id), R"({"archived":true})"));
    } else {
      ok(s.post(in("/reviews/merge"), json({{"a", id}, {"b", partner}}).dump()));
    }
    recorder.release();
    const std::string status = closing == "archive" ? "archived" : "merged_away";
    expect_error(adding.get(), 409, "this review is " + status + " and cannot take new comments",
                 "conflict");
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM comment"), before);
  }
}

TEST_F(Submissions, IdsThatClashAreDrawnAgain) {
  const json first = ok(submit({{"comments", file_comments(1)}}));
  const std::string review = first.at("id");
  const std::string comment_id = first.at("rows")[0].at("id");
  std::atomic<int> calls{0};
  // The review's first draw, then the 250th comment's, are ids already stored.
  store::set_id_source([&]() -> std::string {
    const int n = calls++;
    if (n == 0) return review;
    if (n == 250) return comment_id;
    return "drawn-" + std::to_string(n);
  });
  const HttpReply reply = submit({{"comments", file_comments(500)}});
  store::set_id_source(nullptr);
  const json r = ok(reply);
  EXPECT_EQ(r.at("id"), "drawn-1");
  EXPECT_EQ(r.at("comment_count"), 500);
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM review_comment WHERE review_id = 'drawn-1'"), "500");
}

TEST_F(Submissions, CommentsArePinnedToTheLinesOfTheView) {
  const json r =
      ok(submit({{"comments",
                  {{{"file", "a.txt"},
                    {"line", 42},
                    {"body", " x "},
                    {"anchor_text", "other"},
                    {"anchor_ctx", {{{"kind", "ctx"}, {"text", "sent"}}}}},
                   {{"file", "a.txt"}, {"side", "ctx"}, {"line", 100}, {"body", "c"}},
                   {{"file", "nowhere.txt"}, {"body", "f"}},
                   {{"file", "a.txt"}, {"side", "file"}, {"line", 7}, {"body", "w"}}}}}));
  // Rows of one created_at come in no set order: put them in the request's.
  ASSERT_EQ(r.at("rows").size(), 4u);
  std::vector<json> rows;
  for (const char* body : {"x", "c", "f", "w"}) {
    for (const auto& row : r.at("rows")) {
      if (row.at("body") == body) rows.push_back(row);
    }
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("side"), "new");
  EXPECT_EQ(rows[0].at("body"), "x");
  EXPECT_EQ(rows[0].at("anchor_text"), "line 42");
  std::string want = "[";
  for (int i = 27; i <= 57; ++i) {
    if (i > 27) want += ',';
    want += R"({"kind":"ctx","new_line":)" + std::to_string(i) +
            R"(,"old_line":null,"text":"line )" + std::to_string(i) + R"("})";
  }
  want += "]";
  EXPECT_EQ(rows[0].at("anchor_ctx").dump(), want);
  EXPECT_EQ(s.value("SELECT anchor_ctx FROM comment WHERE id = '" +
                    rows[0].at("id").get<std::string>() + "'"),
            want);
  EXPECT_EQ(rows[1].at("anchor_ctx").size(), 16u);
  EXPECT_EQ(rows[1].at("anchor_ctx")[0].at("new_line"), 85);
  EXPECT_EQ(rows[2].at("side"), "file");
  EXPECT_TRUE(rows[2].at("line").is_null());
  EXPECT_EQ(rows[3].at("anchor_ctx"), json::array());
  EXPECT_TRUE(rows[3].at("line").is_null());

  // Refusals from the file's text; nothing stored.
  const std::string before = tables();
  const std::pair<json, std::string> refused[] = {
      {{{"file", "a.txt"}, {"line", 101}, {"body", "b"}},
       "a.txt: line 101 is past the end of the file (100 lines)"},
      {{{"file", "empty.txt"}, {"line", 1}, {"body", "b"}},
       "empty.txt: line 1 is past the end of the file (0 lines)"},
      {{{"file", "a.txt"}, {"line", 0}, {"body", "b"}}, "a.txt: 'line' must be 1 or greater"},
  };
  for (const auto& [comment, detail] : refused) {
    const HttpReply reply =
        submit({{"comments", {{{"file", "a.txt"}, {"line", 3}, {"body", "ok"}}, comment}}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("detail"), detail);
  }
  // A line-0 comment before one on a file missing at C1: the reader's error.
  const HttpReply missing = submit({{"comments",
                                     {{{"file", "a.txt"}, {"line", 0}, {"body", "b"}},
                                      {{"file", "gone.txt"}, {"line", 1}, {"body", "b"}}}}});
  EXPECT_NE(missing.status, 200);
  EXPECT_NE(missing.status, 400) << missing.body;
  EXPECT_EQ(tables(), before);
}

TEST_F(Submissions, AddedCommentsArePinnedToTheReviewsOwnView) {
  const std::string id = ok(submit(json::object())).at("id");
  repo.write("a.txt", "changed\n");
  repo.commit_all("second");
  const json after = ok(add(
      id, {{"author", "bot-1"}, {"comments", {{{"file", "a.txt"}, {"line", 2}, {"body", "b"}}}}}));
  EXPECT_EQ(after.at("rows")[0].at("anchor_text"), "line 2");
  EXPECT_EQ(after.at("rows")[0].at("view").at("key"), c1);
}

TEST_F(Submissions, ADiskViewReadsOnlyInsideTheCheckout) {
  const std::filesystem::path outside = repo.path().parent_path() / "outside.txt";
  std::ofstream(outside) << "secret outside\n";
  std::filesystem::create_symlink(outside, repo.path() / "out-link.txt");
  std::filesystem::create_symlink("a.txt", repo.path() / "in-link.txt");
  const json disk = {{"kind", "disk"}};
  const std::string before = tables();
  for (const std::string& path : {std::string("../../etc/passwd"), std::string("../outside.txt"),
                                  outside.string(), std::string("out-link.txt")}) {
    const HttpReply reply =
        submit({{"view", disk}, {"comments", {{{"file", path}, {"line", 1}, {"body", "b"}}}}});
    expect_error(reply, 404, "This file is no longer on disk.", "not_found");
    // At a commit view the same paths fail too, without content.
    const HttpReply at_commit =
        submit({{"comments", {{{"file", path}, {"line", 1}, {"body", "b"}}}}});
    EXPECT_NE(at_commit.status, 200) << path;
    EXPECT_EQ(at_commit.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(tables(), before);

  const json inside = ok(submit(
      {{"view", disk}, {"comments", {{{"file", "in-link.txt"}, {"line", 5}, {"body", "b"}}}}}));
  EXPECT_EQ(inside.at("rows")[0].at("anchor_text"), "line 5");
}

TEST_F(Submissions, ADeeplyNestedIgnoredMemberIsRefusedAsPlainText) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string body = R"({"view":{"kind":"commit","key":")" + c1 +
                           R"("},"author":"bot","comments":[{"file":"a.txt","body":"b","x":)" +
                           deep + "}]}";
  expect_plain(s.post(in("/reviews/submit"), body), 400);
  EXPECT_EQ(rows(), "0 0 0");
  EXPECT_EQ(s.get("/api/health").status, 200);
  ok(submit(json::object()));
}

TEST_F(Submissions, DiskViewsRefuseWhileARebaseIsHalfDone) {
  repo.git("checkout -q -b side");
  repo.write("a.txt", "side\n");
  repo.commit_all("side change");
  repo.git("checkout -q main");
  repo.write("a.txt", "main\n");
  repo.commit_all("main change");
  repo.git("checkout -q side");
  ASSERT_NE(repo.try_git("rebase main").exit_code, 0);
  ASSERT_TRUE(std::filesystem::exists(repo.path() / ".git/rebase-merge"));

  const json disk = {{"kind", "disk"}};
  expect_error(submit({{"view", disk}, {"comments", file_comments(1)}}), 503,
               "repo busy: Rebase in progress", "busy");
  EXPECT_EQ(rows(), "0 0 0");
  ok(submit({{"comments", file_comments(1)}}));
}

class BusySubmissions : public Submissions {
 protected:
  BusySubmissions() : Submissions(testing::kShortBusyTimeout) {}
};

TEST_F(BusySubmissions, AWriteLockHeldPastTheTimeoutAnswersBusyAndStoresNothing) {
  const std::string id = ok(submit({{"comments", file_comments(1)}})).at("id");
  const std::string before = tables();
  auto lock = sqlite::Connection::open(s.db_path());
  lock.exec("BEGIN IMMEDIATE");
  const HttpReply replies[] = {
      submit({{"comments", file_comments(3)}}),
      add(id, {{"author", "bot-1"}, {"comments", file_comments(2)}}),
  };
  lock.exec("ROLLBACK");
  for (const HttpReply& reply : replies) {
    expect_error(reply, 503, "repo busy: the database is busy, please retry", "busy");
    EXPECT_EQ(reply.header("retry-after"), "5");
  }
  EXPECT_EQ(tables(), before);
}

}  // namespace
}  // namespace qm::api
