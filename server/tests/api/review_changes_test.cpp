// PATCH of a review and the merge of two, over real HTTP on a real database
// file: exact refusals that leave every row as it was, the stream pointers
// each change removes (and never restores), and two merges of one review
// racing for the write lock.
#include "api/reviews/review_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>

#include "api/reviews_fixture.h"
#include "sqlite/connection.h"
#include "sqlite/write_gate.h"
#include "store/fresh_id.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::expect_error;
using testing::expect_plain;
using testing::HttpReply;

class ReviewChanges : public testing::TwoRepoReviewsTest {
 protected:
  HttpReply patch(const std::string& id, const json& body, const std::string& repo = "") {
    return s.patch(at("/reviews/" + id, repo), body.dump());
  }
  HttpReply merge(const std::string& a, const std::string& b, const std::string& repo = "") {
    return s.post(at("/reviews/merge", repo), json({{"a", a}, {"b", b}}).dump());
  }
  std::string column(const std::string& id, const std::string& name) {
    return s.value("SELECT quote(" + name + ") FROM review WHERE id = '" + id + "'");
  }
  std::string pointers_at(const std::string& id) {
    return s.value("SELECT COUNT(*) FROM active_review WHERE review_id = '" + id + "'");
  }
  void set_active(const std::string& id, const std::string& key) {
    ok(s.post(at("/active-review/set"),
              json({{"review_id", id}, {"kind", "branch"}, {"key", key}}).dump()));
  }
};

TEST_F(ReviewChanges, ArchivingDropsEveryPointerAndBringingBackRestoresNone) {
  const std::string r = review_of(comment());
  set_active(r, "dev");
  ASSERT_EQ(pointers_at(r), "2");

  const json archived = ok(patch(r, {{"archived", true}}));
  EXPECT_EQ(archived.at("status"), "archived");
  EXPECT_FALSE(archived.at("is_active_target"));
  EXPECT_EQ(pointers_at(r), "0");

  const json back = ok(patch(r, {{"archived", false}}));
  EXPECT_EQ(back.at("status"), "active");
  EXPECT_EQ(pointers_at(r), "0");
  const json none = {{"review_id", nullptr}, {"review", nullptr}};
  EXPECT_EQ(active(), none);
  EXPECT_EQ(active("?kind=branch&key=dev"), none);
  // The next comment starts a new review instead of joining the old one.
  const std::string next = review_of(comment());
  EXPECT_NE(next, r);

  // null is absence; {} changes nothing and answers the detail.
  const std::string before = tables();
  EXPECT_EQ(ok(patch(r, {{"archived", nullptr}, {"title", nullptr}})),
            ok(s.get(at("/reviews/" + r))));
  EXPECT_EQ(s.patch(at("/reviews/" + r), "{}").body, s.get(at("/reviews/" + r)).body);
  EXPECT_EQ(tables(), before);
}

TEST_F(ReviewChanges, TitlesAreTrimmedAndDecisionsMatchedExactly) {
  const std::string r = review_of(comment());
  struct Case {
    json body;
    std::string title;     // quoted as SQL shows it
    std::string decision;  // quoted, or the refusal's text
  };
  const Case cases[] = {
      {{{"title", " T "}}, "'T'", "NULL"},
      {{{"title", "\u3000\tT\u00a0x\n"}}, "'T\u00a0x'", "NULL"},
      {{{"title", "   "}}, "NULL", "NULL"},
      {{{"title", "kept"}, {"decision", "approve_after_addressing"}},
       "'kept'",
       "'approve_after_addressing'"},
      {{{"decision", "changes_requested"}}, "'kept'", "'changes_requested'"},
      {{{"decision", ""}}, "'kept'", "NULL"},
      {{{"title", ""}, {"decision", "approved"}}, "NULL", "'approved'"},
  };
  for (const Case& c : cases) {
    ok(patch(r, c.body));
    EXPECT_EQ(column(r, "title"), c.title) << c.body;
    EXPECT_EQ(column(r, "decision"), c.decision) << c.body;
  }

  const std::string foreign = review_of(comment("main", other));
  const std::string before = tables();
  for (const char* refused : {"Approved", " approved", "approved ", "nope"}) {
    expect_error(patch(r, {{"title", "changed"}, {"decision", refused}}), 400,
                 std::string("unknown decision '") + refused + "'", "bad_request");
  }
  expect_plain(patch(r, {{"archived", "yes"}}), 422);
  expect_plain(patch(r, {{"title", 3}}), 422);
  EXPECT_EQ(tables(), before);

  // Another repository's review: 404 before the body is looked at.
  expect_error(patch(foreign, {{"decision", "nope"}}), 404, "no such review", "not_found");
  expect_error(patch(foreign, {{"archived", true}}), 404, "no such review", "not_found");
  expect_error(patch("nothing", {{"archived", true}}), 404, "no such review", "not_found");
  expect_error(s.patch("/api/r/x/reviews/" + r, "{}"), 404, "no such repo 'x'", "not_found");
  EXPECT_EQ(tables(), before);
}

TEST_F(ReviewChanges, ARefusedDecisionLeavesTheArchiveUndone) {
  const std::string r = review_of(comment());
  ok(patch(r, {{"title", "first"}}));
  const std::string before = tables();
  expect_error(patch(r, {{"archived", true}, {"title", "x"}, {"decision", "nope"}}), 400,
               "unknown decision 'nope'", "bad_request");
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(column(r, "status"), "'active'");
  EXPECT_EQ(active().at("review_id"), r);
}

TEST_F(ReviewChanges, AMergedAwayReviewRefusesArchivingButTakesTitleAndDecision) {
  const std::string a = review_of(comment("one"));
  const std::string b = review_of(comment("two"));
  ok(patch(a, {{"title", "A"}, {"decision", "approved"}}));
  ok(merge(a, b));
  const std::string before = tables();
  for (bool archived : {true, false}) {
    expect_error(
        patch(a, {{"archived", archived}, {"title", "new"}, {"decision", "changes_requested"}}),
        409, "cannot archive a review that was merged away", "conflict");
    // The status check comes before the decision's.
    expect_error(patch(a, {{"archived", archived}, {"decision", "nope"}}), 409,
                 "cannot archive a review that was merged away", "conflict");
  }
  EXPECT_EQ(tables(), before);

  const json changed = ok(patch(a, {{"title", " new "}, {"decision", "changes_requested"}}));
  EXPECT_EQ(changed.at("title"), "new");
  EXPECT_EQ(changed.at("decision"), "changes_requested");
  EXPECT_EQ(changed.at("status"), "merged_away");
}

TEST_F(ReviewChanges, RefusedMergesWriteNothing) {
  const std::string live = review_of(comment("one"));
  const std::string gone = review_of(comment("two"));
  const std::string merged_into = ok(merge(gone, review_of(comment("three")))).at("id");
  ASSERT_EQ(column(gone, "merged_into"), "'" + merged_into + "'");
  const std::string foreign = review_of(comment("main", other));

  const std::string before = tables();
  struct Case {
    std::string repo, a, b;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"", live, live, 400, "cannot merge a review with itself"},
      {"", "nowhere", "nowhere", 400, "cannot merge a review with itself"},
      {"x", "nowhere", "nowhere", 404, "no such repo 'x'"},
      {"", "missing", gone, 404, "no such review 'missing'"},
      {"", gone, "missing", 409, "review '" + gone + "' was already merged away"},
      {"", live, gone, 409, "review '" + gone + "' was already merged away"},
      {"", live, foreign, 404, "no such review '" + foreign + "'"},
      {"", foreign, live, 404, "no such review '" + foreign + "'"},
  };
  for (const Case& c : cases) {
    const auto reply = c.repo == "x"
                           ? s.post("/api/r/x/reviews/merge", json({{"a", c.a}, {"b", c.b}}).dump())
                           : merge(c.a, c.b);
    EXPECT_EQ(reply.status, c.status) << c.a << " " << c.b << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("detail"), c.detail);
  }
  expect_plain(s.post(at("/reviews/merge"), json({{"a", live}}).dump()), 422);
  expect_plain(s.post(at("/reviews/merge"), json({{"a", live}, {"b", 1}}).dump()), 422);
  EXPECT_EQ(tables(), before);
}

TEST_F(ReviewChanges, AMergeHoldsTheUnionAndLeavesBothMergedAway) {
  // A: two comments on main, the stream's active review; B: a comment of A
  // and one of another view.
  const std::string c1 = comment();
  const std::string c2 = comment();
  const std::string c3 = comment("elsewhere");
  const std::string a = review_of(c1);
  const std::string b =
      ok(s.post(at("/reviews/from-comments"),
                json({{"comment_ids", {c2, c3}}, {"kind", "branch"}, {"key", "x"}}).dump()))
          .at("id");
  ok(patch(a, {{"title", "A"}, {"decision", "approved"}}));
  ok(patch(b, {{"archived", true}, {"title", "B"}}));
  ASSERT_EQ(active().at("review_id"), a);

  // The first id drawn is taken: another is drawn.
  std::atomic<int> calls{0};
  store::set_id_source([&]() -> std::string { return calls++ == 0 ? a : "merged-review-1"; });
  const HttpReply reply = merge(a, b);
  store::set_id_source(nullptr);
  const json m = ok(reply);
  EXPECT_EQ(m.at("id"), "merged-review-1");
  EXPECT_EQ(m.at("title"), "Merge of " + a.substr(0, 8) + " + " + b.substr(0, 8));
  EXPECT_EQ(m.at("view"), json({{"kind", "branch"}, {"key", a + "+" + b}, {"branch", nullptr}}));
  EXPECT_EQ(m.at("view_label"), "branch " + a + "+" + b);
  EXPECT_EQ(m.at("status"), "active");
  for (const char* none : {"decision", "author", "merged_into"}) {
    EXPECT_TRUE(m.at(none).is_null()) << none;
  }
  EXPECT_FALSE(m.at("is_active_target"));
  EXPECT_EQ(m.at("comment_count"), 3);
  EXPECT_EQ(m.at("merged_from").get<std::set<std::string>>(), (std::set<std::string>{a, b}));
  EXPECT_EQ(s.value("SELECT view_kind || ' ' || view_key FROM review WHERE id = 'merged-review-1'"),
            "merge " + a + "+" + b);

  const std::string id = m.at("id");
  for (const auto& [r, title, decision] :
       {std::tuple{a, "'A'", "'approved'"}, std::tuple{b, "'B'", "NULL"}}) {
    const json old = ok(s.get(at("/reviews/" + r)));
    EXPECT_EQ(old.at("status"), "merged_away");
    EXPECT_EQ(old.at("merged_into"), id);
    EXPECT_EQ(old.at("comment_count"), 2);
    EXPECT_EQ(column(r, "title"), title);
    EXPECT_EQ(column(r, "decision"), decision);
  }
  EXPECT_EQ(active(), json({{"review_id", nullptr}, {"review", nullptr}}));
  EXPECT_EQ(
      s.value("SELECT COUNT(*) FROM active_review WHERE review_id IN ('" + a + "','" + b + "')"),
      "0");

  // A merge can be merged again.
  const std::string c = review_of(comment("third"));
  const json again = ok(merge(id, c));
  EXPECT_EQ(again.at("comment_count"), 4);
  EXPECT_EQ(column(id, "status"), "'merged_away'");
}

TEST_F(ReviewChanges, OfTwoMergesOfOneReviewStartedTogetherOneWins) {
  const std::string a = review_of(comment("one"));
  const std::string b = review_of(comment("two"));
  const std::string c = review_of(comment("three"));
  auto lock = sqlite::Connection::open(s.db_path());
  lock.exec("BEGIN IMMEDIATE");
  const std::uint64_t before = s.begins();
  auto first = std::async(std::launch::async, [&] { return merge(a, b); });
  auto second = std::async(std::launch::async, [&] { return merge(a, c); });
  // Both wait for the write lock, their checks not made yet: one in SQLite's
  // busy wait, the other queued behind it in this process.
  ASSERT_TRUE(testing::eventually([&] {
    return s.begins() >= before + 1 && sqlite::WriteGate::of(lock)->queued() == 1;
  }));
  lock.exec("ROLLBACK");
  const HttpReply one = first.get();
  const HttpReply two = second.get();
  ASSERT_EQ(one.status + two.status, 200 + 409) << one.body << two.body;
  const HttpReply& won = one.status == 200 ? one : two;
  const HttpReply& lost = one.status == 200 ? two : one;
  EXPECT_EQ(lost.body,
            json({{"detail", "review '" + a + "' was already merged away"}, {"kind", "conflict"}})
                .dump());
  const json m = json::parse(won.body);
  EXPECT_EQ(column(a, "merged_into"), "'" + m.at("id").get<std::string>() + "'");
  EXPECT_EQ(m.at("merged_from").size(), 2u);
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM review WHERE view_kind = 'merge'"), "1");
}

}  // namespace
}  // namespace qm::api
