/*
 * Turns review records into JSON text by appending to a string the caller owns. The list entry and
 * the detail share one field writer, so their common keys cannot drift apart; the detail then adds
 * its rows, each with its thread of messages, and the ids it was merged from. Field order is
 * simply call order, so moving a line changes the output.
 */
#include "api/reviews/review_json.h"

#include "api/comment_json.h"
#include "http/responses.h"

namespace qm::json_reviews {

using json_fields::JsonObject;

// Writes into an object the caller has opened and leaves it open, which lets write_review add
// "rows" and "merged_from" behind these keys. Call it between begin_object and end_object.
void write_review_entries(JsonObject& obj, const store::Review& r) {
  json_fields::write_str_field(obj, "id", r.id);
  json_fields::write_opt_str_field(obj, "title", r.title);
  json_fields::write_view_field(obj, view_kind_text(r.view.kind), r.view.key, r.view.branch);
  json_fields::write_str_field(obj, "view_label", r.view_label);
  json_fields::write_str_field(obj, "status", r.status);
  json_fields::write_opt_str_field(obj, "decision", r.decision);
  json_fields::write_opt_str_field(obj, "author", r.author);
  json_fields::write_opt_str_field(obj, "merged_into", r.merged_into);
  json_fields::write_str_field(obj, "created_at", r.created_at);
  json_fields::write_str_field(obj, "last_activity_at", r.last_activity_at);
  json_fields::write_i64_field(obj, "comment_count", r.comment_count);
  json_fields::write_i64_field(obj, "unresolved_count", r.unresolved_count);
  json_fields::write_bool_field(obj, "is_active_target", r.is_active_target);
}

void write_review_summary(std::string& out, const store::Review& review) {
  JsonObject obj = json_fields::begin_object(out);
  write_review_entries(obj, review);
  json_fields::end_object(obj);
}

// Serves both as the whole reply for one stored message and as the element writer of "thread" in
// write_review, so its parameters must keep fitting write_array_field.
void write_message(std::string& out, const store::ReviewMessage& m) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "id", m.id);
  json_fields::write_str_field(obj, "comment_id", m.comment_id);
  json_fields::write_str_field(obj, "author", m.author);
  json_fields::write_str_field(obj, "body", m.body);
  json_fields::write_opt_str_field(obj, "commit_sha", m.commit_sha);
  json_fields::write_str_field(obj, "created_at", m.created_at);
  json_fields::end_object(obj);
}

void write_review(std::string& out, const store::ReviewDetail& detail) {
  JsonObject obj = json_fields::begin_object(out);
  write_review_entries(obj, detail.review);
  json_fields::write_array_field(
      obj, "rows", detail.rows, [](std::string& o, const store::ReviewRow& row) {
        // Each row is one flat object: the comment's own keys go straight into item and "thread"
        // joins them, with no nested comment object.
        JsonObject item = json_fields::begin_object(o);
        json_comments::write_comment_entries(item, row.comment);
        json_fields::write_array_field(item, "thread", row.thread, write_message);
        json_fields::end_object(item);
      });
  json_fields::write_str_list_field(obj, "merged_from", detail.merged_from);
  json_fields::end_object(obj);
}

}  // namespace qm::json_reviews

namespace qm::api::review_handlers {

http::HttpResponse review_json_response(const store::ReviewDetail& detail) {
  return http::json_record_response([&](std::string& out) { json_reviews::write_review(out, detail); });
}

}  // namespace qm::api::review_handlers
