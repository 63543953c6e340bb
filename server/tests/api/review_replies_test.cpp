// Reply messages and an agent's batch of answers over real HTTP on a real
// database file: the exact reply, the order of refusals, a batch stored whole
// or not at all, threads shared by every review holding the comment, a
// comment deleted between the check and the insert, and a write lock held
// past the busy time-out.
#include "api/reviews/review_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/reviews_fixture.h"
#include "reviews/replies.h"
#include "sqlite/connection.h"
#include "store/fresh_id.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::expect_error;
using testing::expect_plain;
using testing::HttpReply;

class ReviewReplies : public testing::TwoRepoReviewsTest {
 protected:
  explicit ReviewReplies(std::optional<std::chrono::milliseconds> busy_timeout = {})
      : TwoRepoReviewsTest(busy_timeout) {}
  HttpReply message(const std::string& review, const json& body, const std::string& repo = "") {
    return s.post(at("/reviews/" + review + "/messages", repo), body.dump());
  }
  HttpReply respond(const std::string& review, const json& responses) {
    return s.post(at("/reviews/" + review + "/respond"), json({{"responses", responses}}).dump());
  }
  std::string replies() {
    return s.sql(
        "SELECT comment_id, author, body, quote(commit_sha) FROM review_message"
        " ORDER BY rowid");
  }
  std::string reply_count() { return s.value("SELECT COUNT(*) FROM review_message"); }
};

TEST_F(ReviewReplies, AMessageIsStoredTrimmedAndAnsweredInItsOwnForm) {
  const std::string c = comment();
  const std::string r = review_of(c);
  const HttpReply reply = message(r, {{"comment_id", c}, {"body", "  ok \n"}});
  const json got = ok(reply);
  const std::string id = got.at("id");
  const std::string at_time = got.at("created_at");
  EXPECT_EQ(reply.body, R"({"id":")" + id + R"(","comment_id":")" + c +
                            R"(","author":"human","body":"ok","commit_sha":null,"created_at":")" +
                            at_time + R"("})");
  EXPECT_EQ(s.value("SELECT author || '|' || body || '|' || quote(commit_sha) || '|' || created_at"
                    " FROM review_message WHERE id = '" +
                    id + "'"),
            "human|ok|NULL|" + at_time);

  ok(message(r, {{"comment_id", c}, {"body", "a\n\nb"}, {"author", "agent"}, {"commit_sha", ""}}));
  ok(message(r, {{"comment_id", c}, {"body", "x"}, {"author", nullptr}, {"commit_sha", nullptr}}));
  ok(message(r, {{"comment_id", c}, {"body", "y"}, {"commit_sha", " abc "}}));
  EXPECT_EQ(replies(), c + "|human|ok|NULL\n" + c + "|agent|a\n\nb|''\n" + c + "|human|x|NULL\n" +
                           c + "|human|y|' abc '\n");
}

TEST_F(ReviewReplies, MessageRefusalsComeInOrderAndStoreNothing) {
  const std::string c = comment();
  const std::string r = review_of(c);
  const std::string elsewhere = comment("two");
  const std::string foreign_review = review_of(comment("main", other));
  const std::string empty_review = ok(s.post(at("/active-review"), R"({"kind":"tree"})")).at("id");
  const std::string before = tables();

  struct Case {
    std::string review;
    json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {foreign_review, {{"comment_id", c}, {"body", " "}, {"author", "x"}}, 404, "no such review"},
      {"nothing", {{"comment_id", c}, {"body", "b"}}, 404, "no such review"},
      {r,
       {{"comment_id", c}, {"body", "b"}, {"author", "Human"}},
       400,
       "author must be 'human' or 'agent'"},
      {r,
       {{"comment_id", c}, {"body", "b"}, {"author", "AGENT"}},
       400,
       "author must be 'human' or 'agent'"},
      {r,
       {{"comment_id", c}, {"body", "b"}, {"author", " agent"}},
       400,
       "author must be 'human' or 'agent'"},
      {r,
       {{"comment_id", c}, {"body", " \n\u3000"}, {"author", "bot"}},
       400,
       "author must be 'human' or 'agent'"},
      {r, {{"comment_id", c}, {"body", "  "}}, 400, "message body cannot be empty"},
      {r, {{"comment_id", "nothing"}, {"body", "  "}}, 400, "message body cannot be empty"},
      {r, {{"comment_id", elsewhere}, {"body", "b"}}, 404, "that comment is not in this review"},
      {r, {{"comment_id", c + " "}, {"body", "b"}}, 404, "that comment is not in this review"},
      {empty_review, {{"comment_id", c}, {"body", "b"}}, 404, "that comment is not in this review"},
  };
  for (const Case& k : cases) {
    const HttpReply reply = message(k.review, k.body);
    EXPECT_EQ(reply.status, k.status) << k.body << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("detail"), k.detail) << k.body;
  }
  expect_error(message(r, {{"comment_id", c}, {"body", "b"}}, "x"), 404, "no such repo 'x'",
               "not_found");
  expect_plain(message(r, {{"comment_id", c}}), 422);
  expect_plain(message(r, {{"body", "b"}}), 422);
  expect_plain(message(r, {{"comment_id", c}, {"body", "b"}, {"commit_sha", 1}}), 422);
  expect_plain(
      s.post(at("/reviews/" + r + "/messages"), R"({"comment_id":"a","body":"b","body":"c"})"),
      422);
  EXPECT_EQ(tables(), before);
}

TEST_F(ReviewReplies, ARepliedThreadIsSharedByEveryReviewHoldingTheComment) {
  const std::string c1 = comment("one");
  const std::string c2 = comment("two");
  const std::string a = review_of(c1);
  const std::string b = review_of(c2);
  const json m = ok(s.post(at("/reviews/merge"), json({{"a", a}, {"b", b}}).dump()));
  const std::string merged = m.at("id");

  // Through the merge, on a comment A also holds.
  const json sent = ok(message(merged, {{"comment_id", c1}, {"body", "seen"}}));
  for (const std::string& r : {merged, a}) {
    const json detail = ok(s.get(at("/reviews/" + r)));
    EXPECT_EQ(detail.at("last_activity_at"), sent.at("created_at")) << r;
    for (const auto& row : detail.at("rows")) {
      if (row.at("id") == c1) {
        EXPECT_EQ(row.at("thread"), json::array({sent})) << r;
      }
    }
  }
  EXPECT_EQ(ok(s.get(at("/reviews/" + b))).at("last_activity_at"),
            ok(s.get(at("/reviews/" + b))).at("created_at"));

  // Archived and merged-away reviews take replies.
  ok(s.patch(at("/reviews/" + merged), R"({"archived":true})"));
  ok(message(merged, {{"comment_id", c2}, {"body", "archived"}}));
  ok(message(b, {{"comment_id", c2}, {"body", "merged away"}, {"author", "agent"}}));
  EXPECT_EQ(reply_count(), "3");

  // Deleting the comment takes its replies with it.
  ok(s.del(at("/comments/" + c1)));
  EXPECT_EQ(reply_count(), "2");
}

TEST_F(ReviewReplies, ACommentDeletedAfterTheCheckAnswersNotInThisReview) {
  const std::string c = comment();
  const std::string r = review_of(c);
  auto previous = qm::reviews::set_reply_checked_hook([&](std::string_view id) {
    auto conn = sqlite::Connection::open(s.db_path());
    conn.exec("PRAGMA foreign_keys = ON");
    conn.execute("DELETE FROM comment WHERE id = ?1", id);
  });
  const HttpReply reply = message(r, {{"comment_id", c}, {"body", "b"}});
  qm::reviews::set_reply_checked_hook(std::move(previous));
  expect_error(reply, 404, "that comment is not in this review", "not_found");
  EXPECT_EQ(reply_count(), "0");
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM comment WHERE id = '" + c + "'"), "0");
}

TEST_F(ReviewReplies, AnAgentsAnswersAreStoredTogether) {
  const std::string c1 = comment();
  const std::string c2 = comment();
  const std::string r = review_of(c1);
  const json detail =
      ok(respond(r, json::array({{{"comment_id", c1}, {"body", "fixed"}},
                                 {{"comment_id", c2}, {"body", "  "}, {"commit_sha", "abc"}},
                                 {{"comment_id", c1}, {"body", ""}, {"commit_sha", nullptr}}})));
  EXPECT_EQ(replies(),
            c1 + "|agent|fixed|NULL\n" + c2 + "|agent|  |'abc'\n" + c1 + "|agent||NULL\n");
  EXPECT_EQ(s.value("SELECT COUNT(DISTINCT id) || ' ' || COUNT(DISTINCT created_at)"
                    " FROM review_message"),
            "3 1");
  EXPECT_EQ(detail, ok(s.get(at("/reviews/" + r))));
  std::vector<std::size_t> threads;
  for (const auto& row : detail.at("rows")) threads.push_back(row.at("thread").size());
  EXPECT_EQ(threads, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(detail.at("last_activity_at"),
            s.value("SELECT created_at FROM review_message LIMIT 1"));

  // Nothing to answer: the detail as it is; an archived review answers too.
  EXPECT_EQ(respond(r, json::array()).body, s.get(at("/reviews/" + r)).body);
  ok(s.patch(at("/reviews/" + r), R"({"archived":true})"));
  ok(respond(r, json::array({{{"comment_id", c2}, {"body", "late"}}})));
  EXPECT_EQ(reply_count(), "4");
}

TEST_F(ReviewReplies, OneBadAnswerStoresNoneOfTheBatch) {
  const std::string c = comment();
  const std::string r = review_of(c);
  const std::string elsewhere = comment("two");
  const std::string foreign = review_of(comment("main", other));
  const std::string before = tables();
  for (const std::string& bad : {elsewhere, std::string("nothing")}) {
    expect_error(respond(r, json::array({{{"comment_id", c}, {"body", "fine"}},
                                         {{"comment_id", bad}, {"body", "x"}}})),
                 400, "comment " + bad + " is not in this review — no replies were saved",
                 "bad_request");
  }
  expect_error(respond("nothing", json::array()), 404, "no such review", "not_found");
  expect_error(respond(foreign, json::array()), 404, "no such review", "not_found");
  expect_plain(s.post(at("/reviews/" + r + "/respond"), "{}"), 422);
  expect_plain(respond(r, json::array({{{"comment_id", c}}})), 422);
  expect_plain(respond(r, json::array({{{"body", "b"}}})), 422);
  EXPECT_EQ(tables(), before);
}

TEST_F(ReviewReplies, ReplyIdsThatClashAreDrawnAgain) {
  const std::string c = comment();
  const std::string r = review_of(c);
  const std::string first = ok(message(r, {{"comment_id", c}, {"body", "one"}})).at("id");
  std::atomic<int> calls{0};
  store::set_id_source([&]() -> std::string {
    const int n = calls++;
    return n % 2 == 0 ? first : "fresh-reply-" + std::to_string(n);
  });
  const json sent = ok(message(r, {{"comment_id", c}, {"body", "two"}}));
  const json detail = ok(respond(r, json::array({{{"comment_id", c}, {"body", "three"}},
                                                 {{"comment_id", c}, {"body", "four"}}})));
  store::set_id_source(nullptr);
  EXPECT_EQ(sent.at("id"), "fresh-reply-1");
  EXPECT_EQ(detail.at("rows")[0].at("thread").size(), 4u);
  EXPECT_EQ(reply_count(), "4");
}

class BusyReviewWrites : public ReviewReplies {
 protected:
  BusyReviewWrites() : ReviewReplies(testing::kShortBusyTimeout) {}
};

TEST_F(BusyReviewWrites, AWriteLockHeldPastTheTimeoutAnswersBusyAndChangesNothing) {
  const std::string c = comment();
  const std::string r = review_of(c);
  const std::string r2 = review_of(comment("two"));
  const std::string before = tables();
  auto lock = sqlite::Connection::open(s.db_path());
  lock.exec("BEGIN IMMEDIATE");
  const HttpReply replies[] = {
      s.patch(at("/reviews/" + r), R"({"archived":true,"title":"t"})"),
      s.post(at("/reviews/merge"), json({{"a", r}, {"b", r2}}).dump()),
      respond(r, json::array({{{"comment_id", c}, {"body", "b"}}})),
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
