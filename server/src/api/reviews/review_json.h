#pragma once
// The JSON forms of reviews, compact, every key always present (null, never
// left out), in a fixed order:
//   review list entry  "id", "title", "view", "view_label", "status", "decision",
//                      "author", "merged_into", "created_at", "last_activity_at",
//                      "comment_count", "unresolved_count", "is_active_target"
//   review detail      the entry's keys, then "rows" (each the comment's object
//                      with "thread" after "view_label") and "merged_from"
//   reply message      "id", "comment_id", "author", "body", "commit_sha", "created_at"
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "http/json_fields.h"
#include "reviews/decisions.h"
#include "store/reviews.h"

namespace qm::json_reviews {

void write_review_entries(json_fields::JsonObject& obj, const store::Review& review);
// The list entry.
void write_review_summary(std::string& out, const store::Review& review);
// The detail: what every reply that carries one review writes.
void write_review(std::string& out, const store::ReviewDetail& detail);
void write_message(std::string& out, const store::ReviewMessage& message);

using qm::reviews::decision_is_known;

}  // namespace qm::json_reviews

namespace qm::api::review_handlers {

// 200 with the detail.
http::HttpResponse review_json_response(const store::ReviewDetail& detail);

}  // namespace qm::api::review_handlers
