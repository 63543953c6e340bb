/*
 * Turns a stored comment into its JSON form. The entries are written by one function into an
 * object the caller has opened, and the whole-object writer and the 200 reply are layered on top,
 * so a key added there reaches both.
 */
#include "api/comment_json.h"

#include "http/responses.h"

namespace qm::json_comments {

using json_fields::JsonObject;

// Neither opens nor closes the object, so a caller can add keys of its own before or after.
void write_comment_entries(JsonObject& obj, const store::Comment& c) {
  json_fields::write_str_field(obj, "id", c.id);
  json_fields::write_view_field(obj, view_kind_text(c.view.kind), c.view.key, c.view.branch);
  json_fields::write_str_field(obj, "file", c.file);
  json_fields::write_str_field(obj, "side", c.side);
  json_fields::write_opt_i64_field(obj, "line", c.line);
  json_fields::write_str_field(obj, "anchor_text", c.anchor_text);
  // Already compact JSON with sorted keys (store/anchor_ctx.h): copied as it is.
  json_fields::write_key(obj, "anchor_ctx");
  // Appended without escaping or checking, so the stored text must be one complete JSON value; an
  // empty or cut-off one would break the whole reply, not just this field.
  obj.out.append(c.anchor_ctx);
  json_fields::write_bool_field(obj, "orphaned", c.orphaned);
  json_fields::write_bool_field(obj, "resolved", c.resolved);
  json_fields::write_str_field(obj, "body", c.body);
  json_fields::write_opt_str_field(obj, "author", c.author);
  json_fields::write_str_field(obj, "created_at", c.created_at);
  json_fields::write_str_field(obj, "updated_at", c.updated_at);
  json_fields::write_str_field(obj, "view_label", c.view_label);
}

void write_comment(std::string& out, const store::Comment& comment) {
  JsonObject obj = json_fields::begin_object(out);
  write_comment_entries(obj, comment);
  json_fields::end_object(obj);
}

}  // namespace qm::json_comments

namespace qm::api::comment_handlers {

http::HttpResponse comment_json_response(const store::Comment& comment) {
  return http::json_record_response(
      [&](std::string& out) { json_comments::write_comment(out, comment); });
}

}  // namespace qm::api::comment_handlers
