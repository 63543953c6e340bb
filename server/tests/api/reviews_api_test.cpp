// The review list, detail, active-review and creation routes over real HTTP on
// a real database file: exact refusals, what each route leaves in the file,
// where the next comment of a view goes, and that a failed creation leaves no
// review behind.
#include "api/reviews/reviews.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/reviews/review_json.h"
#include "api/reviews_fixture.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::HttpReply;

// Key order of one review as it stands on the wire. The detail test appends "rows" and
// "merged_from" to this list, and the list test repeats it once per entry. Both compare ordered
// vectors, so moving a key in the output breaks them just as dropping one does.
const std::vector<std::string> kEntryKeys = {"id",
                                             "title",
                                             "view",
                                             "view_label",
                                             "status",
                                             "decision",
                                             "author",
                                             "merged_into",
                                             "created_at",
                                             "last_activity_at",
                                             "comment_count",
                                             "unresolved_count",
                                             "is_active_target"};

// The keys on the wire, in their order, of the objects `depth` levels down.
std::vector<std::string> keys_of(const std::string& object_text, int depth = 1) {
  std::vector<std::string> keys;
  // The parsed `json` object sorts its keys, so the wire order would be lost after parsing. The
  // callback sees each key as the parser reads it, which is the only moment the order is visible.
  json::parser_callback_t note = [&](int d, json::parse_event_t event, json& parsed) {
    // Depth 1 is the outermost object. Keys of deeper objects, such as those inside "view", arrive
    // with a larger `d` and are skipped.
    if (d == depth && event == json::parse_event_t::key) keys.push_back(parsed);
    // Returning true keeps every value; returning false would discard it from the parsed result.
    return true;
  };
  const json parsed = json::parse(object_text, note);
  EXPECT_TRUE(parsed.is_object());
  return keys;
}

using ReviewsApi = testing::TwoRepoReviewsTest;

TEST(ReviewDecisions, OnlyTheThreeExactTextsAreDecisions) {
  for (const char* yes : {"approved", "approve_after_addressing", "changes_requested"}) {
    EXPECT_TRUE(json_reviews::decision_is_known(yes)) << yes;
  }
  // Matching is byte for byte: a capital, a space on either side or an empty text is enough to be
  // unknown.
  for (const char* no : {"Approved", " approved", "approved ", "", "rejected"}) {
    EXPECT_FALSE(json_reviews::decision_is_known(no)) << no;
  }
}

TEST_F(ReviewsApi, ViewFieldsAreTakenAsSent) {
  // Only the kind: key "" and no branch; spaces around a key stay.
  const json bare = ok(s.post(at("/active-review"), R"({"kind":"branch"})"));
  EXPECT_EQ(bare.at("view"), json({{"kind", "branch"}, {"key", ""}, {"branch", nullptr}}));
  // The stored stream key is the kind, a colon and the key, so an empty key still leaves the
  // colon.
  EXPECT_EQ(s.value("SELECT stream_key FROM active_review"), "branch:");
  const json spaced = ok(s.post(at("/active-review"), R"({"kind":"branch","key":" main "})"));
  EXPECT_EQ(spaced.at("view").at("key"), " main ");
  // " main " is a different view from the empty key, so the second start adds a pointer and leaves
  // the first one in place.
  EXPECT_EQ(s.value("SELECT group_concat(stream_key, ',') FROM active_review"),
            "branch:,branch: main ");

  expect_error(s.post(at("/active-review"), R"({"kind":"Branch"})"), 400,
               "unknown view kind 'Branch'", "bad_request");
  expect_error(s.get(at("/active-review?kind=Branch")), 400, "unknown view kind 'Branch'",
               "bad_request");
  // The frame's refusals come first, also on an unknown slug; the slug comes
  // before the kind.
  expect_plain(s.call("POST", "/api/r/x/active-review", std::string(R"({"kind":"branch"})"), ""),
               415);
  // The slug is valid in these four, so the body alone causes the 422: in turn a missing kind, a
  // missing review_id, missing comment_ids and a repeated kind.
  expect_plain(s.post(at("/active-review"), R"({"key":"main"})"), 422);
  expect_plain(s.post(at("/active-review/set"), R"({"kind":"branch"})"), 422);
  expect_plain(s.post(at("/reviews/from-comments"), R"({"kind":"branch"})"), 422);
  expect_plain(s.post(at("/active-review"), R"({"kind":"branch","kind":"tree"})"), 422);
  // A missing kind in the query string gives 400, unlike the 422 for one missing in a body.
  expect_plain(s.get(at("/active-review?key=main")), 400);
  expect_error(s.post("/api/r/x/active-review", R"({"kind":"x"})"), 404, "no such repo 'x'",
               "not_found");
  // Both the slug and the selection are bad here. The empty selection wins, so it is refused
  // before the repository is looked up.
  expect_error(s.post("/api/r/x/reviews/from-comments", R"({"comment_ids":[],"kind":"branch"})"),
               400, "select at least one comment", "bad_request");
}

TEST_F(ReviewsApi, DetailBelongsToItsRepository) {
  const std::string mine = comment();
  const std::string theirs = comment("main", other);
  const std::string review = review_of(mine);
  const std::string foreign = review_of(theirs);

  const auto reply = s.get(at("/reviews/" + review));
  const json detail = ok(reply);
  std::vector<std::string> keys = kEntryKeys;
  keys.push_back("rows");
  keys.push_back("merged_from");
  EXPECT_EQ(keys_of(reply.body), keys);
  ASSERT_EQ(detail.at("rows").size(), 1u);
  EXPECT_EQ(detail.at("rows")[0].at("id"), mine);
  // Searches the raw text because it also fixes position: "thread" directly follows "view_label",
  // is an empty array rather than null, and closes its row.
  EXPECT_NE(reply.body.find(R"("view_label":"branch main","thread":[]})"), std::string::npos);

  // A review of another repository gets the same answer as an id that does not exist, so the reply
  // does not reveal that it is there.
  expect_error(s.get(at("/reviews/" + foreign)), 404, "no such review", "not_found");
  expect_error(s.get(at("/reviews/nothing")), 404, "no such review", "not_found");
  expect_error(s.get("/api/r/x/reviews/" + review), 404, "no such repo 'x'", "not_found");

  // Merged reviews are named in merged_from.
  s.sql("UPDATE review SET status = 'merged_away', merged_into = '" + review + "' WHERE id = '" +
        foreign + "'");
  // The merged review belongs to the other repository, so merged_from follows merged_into and is
  // not limited to the repository in the URL.
  EXPECT_EQ(ok(s.get(at("/reviews/" + review))).at("merged_from"), json({foreign}));
}

TEST_F(ReviewsApi, ListHoldsEveryStatusLatestActivityFirst) {
  EXPECT_EQ(s.get(at("/reviews")).body, R"({"reviews":[]})");
  const std::string c1 = comment("one");
  const std::string c2 = comment("two");
  const std::string c3 = comment("three");
  // Each comment sits on a view of its own and so opens its own review; on one shared view they
  // would gather in the active one.
  const std::string r1 = review_of(c1), r2 = review_of(c2), r3 = review_of(c3);
  comment("elsewhere", other);
  // Creation times are fixed one second apart: r1 ends in 01Z, r2 in 02Z and r3 in 03Z. r1 stays
  // active while the others become archived and merged away, so one list covers all three
  // statuses.
  s.sql("UPDATE review SET created_at = '2026-01-01T00:00:0' || CASE id WHEN '" + r1 +
        "' THEN '1' WHEN '" + r2 +
        "' THEN '2' ELSE '3' END || 'Z';"
        "UPDATE review SET status = 'archived' WHERE id = '" +
        r2 +
        "';"
        "UPDATE review SET status = 'merged_away' WHERE id = '" +
        r3 + "'");
  // Fetches the list anew, checks the keys of the entries and returns the ids in wire order.
  auto order = [&] {
    const auto reply = s.get(at("/reviews"));
    const json list = ok(reply);
    std::vector<std::string> ids;
    for (const auto& r : list.at("reviews")) ids.push_back(r.at("id"));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      keys.insert(keys.end(), kEntryKeys.begin(), kEntryKeys.end());
    }
    // The outer object is depth 1, the "reviews" array 2 and an entry 3. Three entries must
    // therefore yield the 13 keys three times over, 39 in all.
    EXPECT_EQ(keys_of(reply.body, 3), keys);
    return ids;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{r3, r2, r1}));

  // A reply on the oldest review's comment moves it first.
  s.sql(
      "INSERT INTO review_message (id, comment_id, author, body, commit_sha, created_at)"
      " VALUES ('m1', '" +
      c1 + "', 'ann', 'ok', NULL, '2026-02-01T00:00:00Z')");
  // The reply is dated 2026-02-01, later than r3's 2026-01-01T00:00:03Z, so r1 overtakes both
  // while r3 and r2 keep their order.
  EXPECT_EQ(order(), (std::vector<std::string>{r1, r3, r2}));

  // The list never looks at the checkout.
  std::filesystem::rename(s.state()->config->code_root / "demo/.git",
                          s.state()->config->code_root / "demo/git-moved");
  EXPECT_EQ(order(), (std::vector<std::string>{r1, r3, r2}));

  // A review whose comments were all deleted is still listed, empty.
  ASSERT_EQ(s.del(at("/comments/" + c1)).status, 200);
  const json detail = ok(s.get(at("/reviews/" + r1)));
  EXPECT_EQ(detail.at("rows"), json::array());
  EXPECT_EQ(detail.at("comment_count"), 0);
  EXPECT_EQ(detail.at("unresolved_count"), 0);
  EXPECT_EQ(order().size(), 3u);
}

TEST_F(ReviewsApi, ThePointerDecidesWhereTheNextCommentGoes) {
  const auto none = s.get(at("/active-review?kind=branch&key=main"));
  // With no pointer the route still answers with both keys present and null, not with a 404.
  EXPECT_EQ(none.body, R"({"review_id":null,"review":null})");

  const std::string c1 = comment();
  const std::string r1 = review_of(c1);
  const auto got = s.get(at("/active-review?kind=branch&key=main"));
  EXPECT_EQ(keys_of(got.body), (std::vector<std::string>{"review_id", "review"}));
  EXPECT_EQ(ok(got).at("review_id"), r1);
  // The embedded review is the same object the detail route returns, so a change to one must reach
  // the other.
  EXPECT_EQ(ok(got).at("review"), ok(s.get(at("/reviews/" + r1))));
  // The view is looked up by kind and key; an extra branch in the query changes nothing.
  EXPECT_EQ(s.get(at("/active-review?kind=branch&key=main&branch=x")).body, got.body);

  // Start: a new, empty target; R1 keeps its status and its comment.
  const json r2 = ok(s.post(at("/active-review"), R"({"kind":"branch","key":"main"})"));
  EXPECT_EQ(r2.at("rows"), json::array());
  EXPECT_EQ(active().at("review_id"), r2.at("id"));
  const json r1_now = ok(s.get(at("/reviews/" + r1)));
  EXPECT_EQ(r1_now.at("status"), "active");
  EXPECT_EQ(r1_now.at("comment_count"), 1);
  EXPECT_FALSE(r1_now.at("is_active_target"));
  // A new comment on the view joins the review the pointer names, not the older r1 that is still
  // active.
  EXPECT_EQ(review_of(comment()), r2.at("id"));

  // Set to another repository's review: refused, pointer unchanged.
  const std::string foreign = review_of(comment("main", other));
  expect_error(s.post(at("/active-review/set"),
                      json({{"review_id", foreign}, {"kind", "branch"}, {"key", "main"}}).dump()),
               404, "no such review in this repo", "not_found");
  EXPECT_EQ(active().at("review_id"), r2.at("id"));

  // Set to an archived review: a dormant pointer reads as none.
  s.sql("UPDATE review SET status = 'archived' WHERE id = '" + r1 + "'");
  // Setting the pointer to an archived review succeeds and returns that review, although reading
  // the pointer afterwards yields nothing.
  const json named =
      ok(s.post(at("/active-review/set"),
                json({{"review_id", r1}, {"kind", "branch"}, {"key", "main"}}).dump()));
  EXPECT_EQ(named.at("id"), r1);
  EXPECT_EQ(active(), json({{"review_id", nullptr}, {"review", nullptr}}));
  // is_active_target follows the stored pointer whatever the review's status, so the list flags r1
  // even while the active-review route reports none.
  for (const auto& r : ok(s.get(at("/reviews"))).at("reviews")) {
    if (r.at("id") == r1) {
      EXPECT_TRUE(r.at("is_active_target"));
    }
  }

  // Stop twice; the next comment starts a third review.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.post(at("/active-review/stop"), R"({"kind":"branch","key":"main"})").body,
              R"({"ok":true})");
  }
  // Stop removes the pointer row itself. The count joins on the slug because the comment made in
  // the other repository has a pointer of its own.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM active_review a JOIN repo p ON p.id = a.repo_id"
                    " WHERE p.slug = '" +
                    slug + "'"),
            "0");
  // With no pointer left, neither the archived r1 nor the still existing r2 is picked up again.
  // The comment opens a new review, which becomes the target.
  const std::string r3 = review_of(comment());
  EXPECT_NE(r3, r1);
  EXPECT_NE(r3, std::string(r2.at("id")));
  EXPECT_EQ(active().at("review_id"), r3);

  // Working views are accepted here.
  const json working = ok(s.post(at("/active-review"), R"({"kind":"working"})"));
  EXPECT_EQ(active("?kind=working").at("review_id"), working.at("id"));
}

TEST_F(ReviewsApi, SnapshotTakesTheLooseCommentsOfTheViewAsSent) {
  auto snapshot = [&](const json& body) { return s.post(at("/reviews"), body.dump()); };
  expect_error(snapshot({{"kind", "branch"}, {"key", "main"}}), 400,
               "no comments on this view to snapshot", "bad_request");
  // The refusal comes without leaving an empty review behind.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM review"), "0");

  const std::string c1 = comment();
  const std::string r1 = review_of(c1);
  // Every comment already sits in a review: an empty review, the new target.
  const json empty = ok(snapshot({{"kind", "branch"}, {"key", "main"}, {"branch", "dev"}}));
  EXPECT_EQ(empty.at("comment_count"), 0);
  EXPECT_EQ(empty.at("view").at("branch"), "dev");
  EXPECT_EQ(active().at("review_id"), empty.at("id"));
  // The snapshot does not pull c1 out of the review it already sits in.
  EXPECT_EQ(review_of(c1), r1);
  // The key spelt otherwise finds none of them.
  expect_error(snapshot({{"kind", "branch"}, {"key", "main "}}), 400,
               "no comments on this view to snapshot", "bad_request");

  // Loose comments (their review stopped and deleted) are adopted whatever the branch.
  const std::string c2 = comment();
  // Removing every link makes c1 loose as well as c2, hence the count of 2 below.
  s.sql("DELETE FROM review_comment");
  const json taken = ok(snapshot({{"kind", "branch"}, {"key", "main"}, {"branch", "x"}}));
  EXPECT_EQ(taken.at("comment_count"), 2);
  EXPECT_EQ(review_of(c2), taken.at("id"));
}

TEST_F(ReviewsApi, FromCommentsLinksThisRepositorysPickedCommentsOnce) {
  const std::string a = comment();
  const std::string b = comment("other-view");
  const std::string foreign = comment("main", other);
  // A full dump of the pointer table, compared again at the end to show that this route never
  // touches it.
  const std::string pointers = s.sql("SELECT * FROM active_review ORDER BY stream_key");
  expect_plain(s.post(at("/reviews/from-comments"), R"({"kind":"branch"})"), 422);
  expect_error(s.post(at("/reviews/from-comments"), R"({"comment_ids":[],"kind":"branch"})"), 400,
               "select at least one comment", "bad_request");

  // Unknown ids and ids of another repository are dropped silently; the request still succeeds and
  // creates an empty review.
  const json none =
      ok(s.post(at("/reviews/from-comments"),
                json({{"comment_ids", {"nothing", foreign}}, {"kind", "branch"}}).dump()));
  EXPECT_EQ(none.at("rows"), json::array());
  const json picked =
      ok(s.post(at("/reviews/from-comments"),
                json({{"comment_ids", {a, b, a}}, {"kind", "tree"}, {"key", "k"}}).dump()));
  std::vector<std::string> ids;
  for (const auto& r : picked.at("rows")) ids.push_back(r.at("id"));
  // The ids a, b, a give two rows in the order picked, the repeat being ignored. The two comments
  // come from different views, and neither has to match the view sent.
  EXPECT_EQ(ids, (std::vector<std::string>{a, b}));
  EXPECT_EQ(picked.at("view"), json({{"kind", "tree"}, {"key", "k"}, {"branch", nullptr}}));
  EXPECT_FALSE(picked.at("is_active_target"));
  EXPECT_EQ(s.sql("SELECT * FROM active_review ORDER BY stream_key"), pointers);
  // The comment now belongs to both reviews.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM review_comment WHERE comment_id = '" + a + "'"), "2");
}

TEST_F(ReviewsApi, AFailedCreationLeavesNoReview) {
  const std::string a = comment();
  const std::string b = comment();
  // Links and pointers go before the reviews they refer to. The comments themselves stay, now
  // loose, so a snapshot has something to adopt.
  s.sql("DELETE FROM review_comment; DELETE FROM active_review; DELETE FROM review;");
  // no_pointer refuses every new pointer. one_link lets the first link through, then refuses the
  // next because the count is already 1. ABORT undoes only the failing statement, so rows written
  // earlier by the same request disappear only if the route rolls back its whole transaction.
  s.sql(
      "CREATE TRIGGER no_pointer BEFORE INSERT ON active_review"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER one_link BEFORE INSERT ON review_comment"
      " WHEN (SELECT COUNT(*) FROM review_comment) > 0"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  for (const char* route : {"/active-review", "/reviews"}) {
    // The trigger's own text, "refused", does not reach the client; the reply is the general 500.
    expect_error(s.post(at(route), R"({"kind":"branch","key":"main"})"), 500,
                 "internal server error", "internal");
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM review"), "0") << route;
  }
  // This route sets no pointer, so only one_link can stop it: one link is written and the second
  // fails, halfway through the creation.
  expect_error(s.post(at("/reviews/from-comments"),
                      json({{"comment_ids", {a, b}}, {"kind", "branch"}}).dump()),
               500, "internal server error", "internal");
  // Both the review and the first link must be gone; a leftover link would show as "0 1".
  EXPECT_EQ(
      s.value("SELECT COUNT(*) FROM review") + " " + s.value("SELECT COUNT(*) FROM review_comment"),
      "0 0");
}

}  // namespace
}  // namespace qm::api
