// The comment routes over real HTTP on a real database file: exact replies,
// refusals in their order, what each write leaves in the file, retries with a
// client_id (also while the write lock is held elsewhere) and the busy answer.
#include "api/comments/comments.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/reviews_fixture.h"
#include "sqlite/connection.h"
#include "sqlite/write_gate.h"
#include "store/fresh_id.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::HttpReply;

// Kept as one fixed text because the retry, race and conflict tests depend on sending the same
// client_id. Its eight letters are the shortest length accepted, and they become the stored
// comment's id.
const std::string kFirst =
    R"({"view":{"kind":"branch","key":"main"},"file":"a.c","side":"new","line":3,"body":"fix","client_id":"abcdefgh"})";

// Builds a valid comment on branch main without line or client_id; extra then adds or overrides
// members.
json comment_body(const std::string& body, json extra = json::object()) {
  json b = {{"view", {{"kind", "branch"}, {"key", "main"}}},
            {"file", "a.c"},
            {"side", "new"},
            {"body", body}};
  // update works on the top level and does not merge deeper, so an extra view replaces the whole
  // default one: {"kind":"disk","branch":"dev"} leaves no "key" behind. A null in extra is sent as
  // null; it does not remove the member.
  b.update(extra);
  return b;
}

// Runs one server with its own database and one checkout per test. Writes go in over HTTP, and the
// tests then look into the same database with s.value or change it with s.sql, which lets them
// check what a reply does not show.
class CommentsApi : public ::testing::Test {
 protected:
  // The timeout has to be known when the server is constructed, so a derived fixture passes it
  // through this constructor instead of setting it in SetUp.
  explicit CommentsApi(std::optional<std::chrono::milliseconds> busy_timeout = {})
      : s({.busy_timeout = busy_timeout}) {
    slug = s.add_checkout("demo");
  }
  std::string path(const std::string& tail = "") { return "/api/r/" + slug + "/comments" + tail; }
  json post_ok(const json& body) {
    auto reply = s.post(path(), body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  // Row counts in the order comments, reviews, active reviews, links between review and comment.
  // "3 2 2 3" reads as three comments in two reviews, both active, each comment linked once.
  std::string counts() {
    return s.value(
        "SELECT (SELECT COUNT(*) FROM comment) || ' ' || (SELECT COUNT(*) FROM review) || ' ' ||"
        " (SELECT COUNT(*) FROM active_review) || ' ' || (SELECT COUNT(*) FROM review_comment)");
  }
  ApiServer s;
  std::string slug;
};

TEST_F(CommentsApi, CreationAnswersTheCommentStartsItsReviewAndARetryWritesNothing) {
  const auto reply = s.post(path(), kFirst);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // The time is the one part of the reply that cannot be known beforehand. It is put back into the
  // expected text twice, so created_at and updated_at must be equal, and the review must carry the
  // same time.
  const std::string t = json::parse(reply.body).at("created_at");
  EXPECT_EQ(reply.body,
            R"({"id":"abcdefgh","view":{"kind":"branch","key":"main","branch":null},"file":"a.c",)"
            R"("side":"new","line":3,"anchor_text":"","anchor_ctx":[],"orphaned":false,)"
            R"("resolved":false,"body":"fix","author":null,"created_at":")" +
                t + R"(","updated_at":")" + t + R"(","view_label":"branch main"})");
  EXPECT_EQ(counts(), "1 1 1 1");
  // In SQLite, joining with NULL gives NULL for the whole string; quote() turns it into the text
  // NULL so the other columns stay readable.
  EXPECT_EQ(s.value("SELECT status || '|' || quote(title) || '|' || quote(decision) || '|' ||"
                    " quote(author) || '|' || view_kind || '|' || view_key || '|' || created_at"
                    " FROM review"),
            "active|NULL|NULL|NULL|branch|main|" + t);
  EXPECT_EQ(s.value("SELECT stream_key || '|' || (review_id = (SELECT id FROM review))"
                    " FROM active_review"),
            "branch:main|1");

  // Same client_id but another body and file: the stored comment is answered unchanged, byte for
  // byte, and the new content is dropped. A client can therefore resend after a lost reply without
  // creating a second comment.
  const auto retry = s.post(
      path(), comment_body("another body", {{"client_id", "abcdefgh"}, {"file", "b.c"}}).dump());
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, reply.body);
  EXPECT_EQ(counts(), "1 1 1 1");

  // The next comment joins the same review; one of another stream starts its
  // own and leaves the first stream's comments where they are.
  const json second = post_ok(comment_body("second"));
  EXPECT_EQ(counts(), "2 1 1 2");
  const json third =
      post_ok(comment_body("third", {{"view", {{"kind", "disk"}, {"branch", "dev"}}}}));
  // A view sent without a key comes back with an empty one, not null.
  EXPECT_EQ(third.at("view"), json({{"kind", "disk"}, {"key", ""}, {"branch", "dev"}}));
  EXPECT_EQ(counts(), "3 2 2 3");
  EXPECT_EQ(s.value("SELECT COUNT(DISTINCT review_id) FROM review_comment WHERE comment_id IN ('" +
                    std::string(second.at("id")) + "', 'abcdefgh')"),
            "1");
}

TEST_F(CommentsApi, RefusalsComeInTheirOrderAndStoreNothing) {
  const std::string client_id_text = "client_id must be 8–64 letters, digits, or dashes";
  // Where a body breaks two rules, the case fixes which one answers: the first has both a
  // "working" view and a blank body, and the view wins. Blank covers Unicode spaces such as U+00A0
  // and U+2003. The client_id cases lie just outside the limits with 7 and 65 characters, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  struct Case {
    json body;
    int status;
    std::string detail;  // empty: a plain-text refusal of the frame
  } cases[] = {
      {comment_body(" ", {{"view", {{"kind", "working"}}}}), 400,
       "this view cannot be commented on — its content can change between requests"},
      {comment_body("fix", {{"view", {{"kind", "Branch"}}}}), 422, ""},
      {comment_body(" \n"), 400, "comment body cannot be empty"},
      {comment_body("\u00a0\u2003"), 400, "comment body cannot be empty"},
      {comment_body("x", {{"client_id", "abcdefg"}}), 400, client_id_text},
      {comment_body("x", {{"client_id", "abc_defg"}}), 400, client_id_text},
      {comment_body("x", {{"client_id", ""}}), 400, client_id_text},
      {comment_body("x", {{"client_id", std::string(65, 'a')}}), 400, client_id_text},
      {comment_body("x", {{"line", 1.5}}), 422, ""},
      {comment_body("x", {{"line", 9223372036854775808ULL}}), 422, ""},
      {comment_body("x", {{"anchor_text", nullptr}}), 422, ""},
      {json{{"file", "a.c"}, {"side", "new"}, {"body", "x"}}, 422, ""},
  };
  for (const auto& k : cases) {
    const auto reply = s.post(path(), k.body.dump());
    if (k.detail.empty()) {
      EXPECT_EQ(reply.status, k.status) << k.body.dump();
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << k.body.dump();
    } else {
      expect_error(reply, k.status, k.detail, "bad_request");
    }
  }
  // An unknown slug answers after the body was read, before its checks.
  expect_error(s.post("/api/r/nope/comments", comment_body(" ", {{"client_id", "x"}}).dump()), 404,
               "no such repo 'nope'", "not_found");
  // The unreadable view kind is refused with 422 although the slug is unknown too, so the body is
  // decoded before the repository is looked up.
  EXPECT_EQ(s.post("/api/r/nope/comments", R"({"view":{"kind":"Branch"}})").status, 422);
  EXPECT_EQ(counts(), "0 0 0 0");

  // The edges that pass: 64 letters is the id, null a made one, any integer line.
  EXPECT_EQ(post_ok(comment_body("x", {{"client_id", std::string(64, 'Z')}})).at("id"),
            std::string(64, 'Z'));
  // The blank check does not trim what is stored: " padded " keeps its spaces.
  const json made = post_ok(comment_body(" padded ", {{"client_id", nullptr}, {"line", -7}}));
  EXPECT_NE(made.at("id"), "");
  EXPECT_EQ(made.at("body"), " padded ");
  EXPECT_EQ(made.at("line"), -7);
  EXPECT_EQ(post_ok(comment_body("x", {{"line", nullptr}, {"side", "file"}})).at("line"), nullptr);
}

TEST_F(CommentsApi, AnchorContextsAreStoredAsSortedArraysOrEmpty) {
  // An anchor_ctx that is not an array, such as the object {"a":1} or the string "[1,2]", is
  // accepted but stored as []. Arrays are kept in their order, while object keys are sorted at
  // every depth: {"b":1,"a":{"d":1,"c":2}} becomes {"a":{"c":2,"d":1},"b":1}.
  struct Case {
    json sent;  // null member: "anchor_ctx": null
    bool present;
    std::string stored;
  } cases[] = {
      {json::object({{"a", 1}}), true, "[]"},
      {"[1,2]", true, "[]"},
      {nullptr, true, "[]"},
      {nullptr, false, "[]"},
      {json::parse(R"([{"b":1,"a":{"d":1,"c":2}}])"), true, R"([{"a":{"c":2,"d":1},"b":1}])"},
      {json::parse(R"(["x\u0001y",-3,true,null,[]])"), true, R"(["x\u0001y",-3,true,null,[]])"},
  };
  for (const auto& k : cases) {
    json body = comment_body("b");
    // Separates a member sent as null from one left out; both have to end as [].
    if (k.present) body["anchor_ctx"] = k.sent;
    const json got = post_ok(body);
    const std::string id = got.at("id");
    // The column and the reply are checked separately, since the reply could be right while the
    // stored text is not.
    EXPECT_EQ(s.value("SELECT anchor_ctx FROM comment WHERE id = '" + id + "'"), k.stored);
    EXPECT_EQ(got.at("anchor_ctx").dump(), k.stored);
  }
  // Stored text the server did not write reads as an array or as [].
  s.sql("UPDATE comment SET anchor_ctx = 'not json'");
  const json list = json::parse(s.get(path()).body);
  for (const auto& c : list.at("comments")) EXPECT_EQ(c.at("anchor_ctx"), json::array());
}

TEST_F(CommentsApi, ChangesApplyInOrderAndStopAtABlankBody) {
  const json c = post_ok(comment_body("orig"));
  const std::string id = c.at("id");
  // A fixed time far in the past shows whether a change touches updated_at, without waiting for
  // the clock to advance.
  s.sql("UPDATE comment SET updated_at = '2000-01-01T00:00:00Z'");

  auto unchanged = s.patch(path("/" + id), "{}");
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(json::parse(unchanged.body).at("updated_at"), "2000-01-01T00:00:00Z");

  const json orphaned = json::parse(s.patch(path("/" + id), R"({"orphaned":true})").body);
  EXPECT_EQ(orphaned.at("orphaned"), true);
  // Marking a comment orphaned is stored but does not count as an edit, so the time stays.
  EXPECT_EQ(orphaned.at("updated_at"), "2000-01-01T00:00:00Z");

  expect_error(s.patch(path("/" + id), R"({"body":" ","resolved":true})"), 400,
               "comment body cannot be empty", "bad_request");
  // The refused request also asked for resolved. The leading 0 shows that it was not applied, and
  // body and time are as before.
  EXPECT_EQ(s.value("SELECT resolved || body || updated_at FROM comment"),
            "0orig2000-01-01T00:00:00Z");

  const json both =
      json::parse(s.patch(path("/" + id), R"({"body":" new ","resolved":true})").body);
  EXPECT_EQ(both.at("body"), " new ");
  EXPECT_EQ(both.at("resolved"), true);
  EXPECT_GT(both.at("updated_at").get<std::string>(), "2000");

  // Another repository's comment is not found here, nor is an unknown id.
  const std::string other = s.add_checkout("other");
  const json theirs =
      json::parse(s.post("/api/r/" + other + "/comments", comment_body("theirs").dump()).body);
  for (const std::string& target : {path("/" + std::string(theirs.at("id"))), path("/nope")}) {
    expect_error(s.patch(target, R"({"resolved":true})"), 404, "comment not found", "not_found");
    expect_error(s.del(target), 404, "comment not found", "not_found");
  }
  // The 404 must also mean that nothing happened: the other repository's comment is still there
  // and still unresolved.
  EXPECT_EQ(
      s.value("SELECT resolved FROM comment WHERE id = '" + std::string(theirs.at("id")) + "'"),
      "0");
  expect_error(s.patch("/api/r/nope/comments/" + id, "{}"), 404, "no such repo 'nope'",
               "not_found");
}

TEST_F(CommentsApi, DeletionTakesLinksAndThreadAndLeavesTheReviews) {
  const std::string id = post_ok(comment_body("c")).at("id");
  // A second review holding it (as a merge leaves it) and a reply on it.
  s.sql(
      "INSERT INTO review (id, repo_id, view_kind, view_key, created_at)"
      " SELECT 'r2', repo_id, 'merge', 'a+b', 't' FROM comment;"
      "INSERT INTO review_comment VALUES ('r2', '" +
      id +
      "');"
      "INSERT INTO review_message VALUES ('m1', '" +
      id + "', 'human', 'hi', NULL, 't');");
  // One comment with two links, one to its own review and one to r2. The active count stays 1
  // because r2 was inserted without an active_review row.
  EXPECT_EQ(counts(), "1 2 1 2");
  const auto reply = s.del(path("/" + id));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // Both links go with the comment, but the two reviews stay even though they are now empty, and
  // so does the active one.
  EXPECT_EQ(counts(), "0 2 1 0");
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM review_message"), "0");
  expect_error(s.del(path("/" + id)), 404, "comment not found", "not_found");
}

TEST_F(CommentsApi, ListsAViewOrTheRepositoryOldestFirst) {
  EXPECT_EQ(s.get(path()).body, R"({"comments":[]})");
  for (const char* key : {"main", "main", "dev"}) {
    post_ok(comment_body("x", {{"view", {{"kind", "branch"}, {"key", key}}}}));
  }
  post_ok(comment_body("x", {{"view", {{"kind", "commit"}, {"key", "main"}}}}));
  // Gives the first inserted comment the latest date and the second the earliest, so a list in
  // insertion order would fail.
  s.sql(
      "UPDATE comment SET created_at = CASE WHEN rowid = 1 THEN '2026-01-03' "
      "WHEN rowid = 2 THEN '2026-01-01' ELSE '2026-01-02' END");
  auto list = [&](const std::string& query) {
    auto reply = s.get(path(query));
    EXPECT_EQ(reply.status, 200) << query << reply.body;
    std::vector<std::string> out;
    const json got = json::parse(reply.body);
    for (const auto& c : got.at("comments")) {
      // Each comment is reduced to its key and day: characters 8 and 9 of '2026-01-03' give
      // "main@03".
      out.push_back(std::string(c.at("view").at("key")) + "@" +
                    std::string(c.at("created_at")).substr(8, 2));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list("?kind=branch&key=main"), (V{"main@01", "main@03"}));
  EXPECT_EQ(list("?kind=commit&key=main"), (V{"main@02"}));
  EXPECT_EQ(list("?kind=branch&key=Main"), V{});
  // "working" is a known kind that simply has no comments here, so the answer is an empty list; an
  // unknown kind sent with a key is a 400.
  EXPECT_EQ(list("?kind=working&key=main"), V{});
  EXPECT_EQ(list("?kind=Branch").size(), 4u);  // a lone kind is not looked at
  EXPECT_EQ(list("?key=main").size(), 4u);
  EXPECT_EQ(list("").size(), 4u);
  expect_error(s.get(path("?kind=Branch&key=x")), 400, "unknown view kind 'Branch'", "bad_request");
  // A repeated parameter is refused rather than settled by taking the first or the last.
  EXPECT_EQ(s.get(path("?kind=branch&kind=commit&key=x")).status, 400);
  // The slug is looked up before the kind is judged, so the unknown repository answers first.
  expect_error(s.get("/api/r/nope/comments?kind=Branch&key=x"), 404, "no such repo 'nope'",
               "not_found");
}

// One wide comment among a thousand small ones: the list's buffer grows with
// what it writes, never by the first comment's size times the count (which,
// for a 1.9 MB comment among 12,001, asked for 28 GB and failed every list).
TEST_F(CommentsApi, AWideFirstCommentDoesNotSizeTheWholeList) {
  // 1 << 20 is 1,048,576 bytes of body. This must be the only comment when the INSERT below runs,
  // because that statement selects from comment joined with the numbers 1 to 999 and would
  // otherwise add 999 rows for each one. The date 2099 keeps the wide comment first in the list.
  post_ok(comment_body(std::string(1 << 20, 'w')));
  s.sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO comment (id, repo_id, view_kind, view_key, branch, file_path, side, line, "
      "anchor_text, anchor_ctx, orphaned, resolved, body, created_at, updated_at) "
      "SELECT 'small' || i, repo_id, view_kind, view_key, branch, file_path, side, line, "
      "anchor_text, anchor_ctx, 0, 0, 'small', '2099-01-01', '2099-01-01' FROM comment, n");
  const std::int64_t repo_id = std::stoll(s.value("SELECT id FROM repo WHERE slug = 'demo'"));
  // Calls the list function directly on a separate connection, because the capacity of its pieces
  // cannot be seen through HTTP.
  auto conn = sqlite::Connection::open(s.db_path());
  // One view and the whole repository, so both forms of the query are held to the same limit.
  for (const auto& query : {comment_handlers::CommentListQuery{"branch", "main"},
                            comment_handlers::CommentListQuery{std::nullopt, std::nullopt}}) {
    std::string text;
    std::size_t room = 0;
    for (const std::string& piece : comment_handlers::comment_list_json(conn, repo_id, query)) {
      text += piece;
      room += piece.capacity();
    }
    EXPECT_EQ(json::parse(text).at("comments").size(), 1000u);
    // The reply is a little over 1 MB, so the limit is a few MB; reserving the first comment's
    // size a thousand times would take about 1 GB.
    EXPECT_LE(room, 2 * text.size()) << "room taken far beyond the reply";
  }
  const auto reply = s.get(path("?kind=branch&key=main"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body).at("comments").size(), 1000u);
}

TEST_F(CommentsApi, TwoSendsOfOneNewCommentQueuedBehindTheLockStoreItOnce) {
  auto lock = sqlite::Connection::open(s.db_path());
  // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
  lock.exec("BEGIN IMMEDIATE");
  // Setting up the fixture may already have begun transactions, so the wait below measures from
  // this count.
  const std::uint64_t before = s.begins();
  auto send = [&] { return s.post(path(), kFirst); };
  // launch::async forces a thread of its own; a deferred call would not be sent until get(), and
  // the wait below would never see two writers.
  auto one = std::async(std::launch::async, send);
  auto two = std::async(std::launch::async, send);
  // Both have looked the id up and missed it, and now wait for the lock: one
  // in SQLite's busy wait, the other queued behind it in this process.
  ASSERT_TRUE(testing::eventually([&] {
    return s.begins() >= before + 1 && sqlite::WriteGate::of(lock)->queued() == 1;
  }));
  // The lock has to be released before get(), since both requests are waiting for it. Whichever
  // writes second must find the first one's row and answer with it, which is why the two bodies
  // are equal.
  lock.exec("ROLLBACK");
  const HttpReply a = one.get();
  const HttpReply b = two.get();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(counts(), "1 1 1 1");
}

// Neither the other repository's comment nor a server fault: the id is taken.
TEST_F(CommentsApi, AClientIdTakenByAnotherRepositoryIsAConflictAndStoresNothing) {
  const std::string other = s.add_checkout("other");
  ASSERT_EQ(s.post("/api/r/" + other + "/comments", kFirst).status, 200);
  // Sent twice, because the refusal must leave nothing that would make a second send look like a
  // successful retry.
  for (int send = 0; send < 2; ++send) {
    const auto reply = s.post(path(), kFirst);
    expect_error(reply, 409,
                 "client_id 'abcdefgh' is already the id of a comment in another repository",
                 "conflict");
  }
  // These rows all belong to the other repository, as the empty list for this one confirms.
  EXPECT_EQ(counts(), "1 1 1 1");
  EXPECT_EQ(s.get(path()).body, R"({"comments":[]})");
}

TEST_F(CommentsApi, AMadeIdThatIsAlreadyStoredIsDrawnAgain) {
  const std::string stored = post_ok(comment_body("first")).at("id");
  // Atomic because the id source is called from the server's threads, not from the test's own.
  std::atomic<int> calls{0};
  // The first draw returns an id that is already stored and later draws a free one, so the request
  // succeeds only if the server draws again after the collision.
  store::set_id_source([&]() -> std::string { return calls++ == 0 ? stored : "fresh-id-1"; });
  const json got = post_ok(comment_body("second"));
  // The source captures locals of this test by reference, so it must be taken out before they go
  // out of scope.
  store::set_id_source(nullptr);
  EXPECT_EQ(got.at("id"), "fresh-id-1");
  EXPECT_EQ(counts(), "2 1 1 2");
}

// Shortens the wait for the database lock, so the busy answer comes without the test sitting
// through the usual timeout.
class BusyCommentsApi : public CommentsApi {
 protected:
  BusyCommentsApi() : CommentsApi(testing::kShortBusyTimeout) {}
};

TEST_F(BusyCommentsApi, AWriteLockHeldPastTheTimeoutAnswersBusyAndStoresNothing) {
  post_ok(comment_body("before"));
  auto lock = sqlite::Connection::open(s.db_path());
  lock.exec("BEGIN IMMEDIATE");
  // Returns once the server's wait has run out, while the lock is still held; the ROLLBACK comes
  // afterwards, so the write had no chance to succeed.
  const auto reply = s.post(path(), comment_body("blocked").dump());
  lock.exec("ROLLBACK");
  expect_error(reply, 503, "repo busy: the database is busy, please retry", "busy");
  EXPECT_EQ(reply.header("retry-after"), "5");
  // The counts are those of "before" alone: the blocked request left neither a comment nor a
  // review behind.
  EXPECT_EQ(counts(), "1 1 1 1");
  // Reads do not wait for writers.
  lock.exec("BEGIN IMMEDIATE");
  EXPECT_EQ(s.get(path()).status, 200);
  lock.exec("ROLLBACK");
}

}  // namespace
}  // namespace qm::api
