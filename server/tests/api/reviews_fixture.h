#pragma once
// The base of the comment and review tests: the one API fixture
// (api/api_server.h) with two repositories added as a page adds them, and the
// requests that make comments and reviews.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/api_server.h"

namespace qm::testing {

// The JSON error body {"detail", "kind"} with its status.
inline void expect_error(const HttpReply& reply, int status, const std::string& detail,
                         const std::string& kind) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, nlohmann::json({{"detail", detail}, {"kind", kind}}).dump());
}

// The frame's own plain-text refusal.
inline void expect_plain(const HttpReply& reply, int status) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
}

// Two repositories, "demo" (the one under test) and "other", and the requests
// that make comments and reviews through the routes.
class TwoRepoReviewsTest : public ::testing::Test {
 protected:
  explicit TwoRepoReviewsTest(std::optional<std::chrono::milliseconds> busy_timeout = {})
      : s({.busy_timeout = busy_timeout}) {
    slug = s.add_checkout("demo");
    other = s.add_checkout("other");
  }
  std::string at(const std::string& tail, const std::string& repo = "") {
    return "/api/r/" + (repo.empty() ? slug : repo) + tail;
  }
  nlohmann::json ok(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
  }
  // A comment on the view (which joins the stream's active review); its id.
  std::string comment(const std::string& key = "main", const std::string& repo = "",
                      const std::string& kind = "branch") {
    const nlohmann::json body = {{"view", {{"kind", kind}, {"key", key}}},
                                 {"file", "a.c"},
                                 {"side", "new"},
                                 {"body", "note"}};
    return ok(s.post(at("/comments", repo), body.dump())).at("id");
  }
  // The ids of the reviews holding the comment, comma-separated.
  std::string review_of(const std::string& comment_id) {
    return s.value("SELECT group_concat(review_id) FROM review_comment WHERE comment_id = '" +
                   comment_id + "'");
  }
  nlohmann::json active(const std::string& query = "?kind=branch&key=main") {
    return ok(s.get(at("/active-review" + query)));
  }
  // Every row of the review tables, to show that a refused request wrote nothing.
  std::string tables() {
    return s.sql(
        "SELECT * FROM review ORDER BY id; SELECT * FROM review_comment ORDER BY 1, 2;"
        "SELECT * FROM review_message ORDER BY id; SELECT * FROM active_review ORDER BY 1, 2;"
        "SELECT * FROM comment ORDER BY id");
  }
  ApiServer s;
  std::string slug;
  std::string other;
};

}  // namespace qm::testing
