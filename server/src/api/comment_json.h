#pragma once
// The JSON form of a comment, the one every route that answers comments
// writes: compact, every key always present, in this order: "id", "view",
// "file", "side", "line", "anchor_text", "anchor_ctx", "orphaned", "resolved",
// "body", "author", "created_at", "updated_at", "view_label". Pages and agents
// read it by script, so null is written, never a missing key.
#include <string>

#include "base/api_error.h"
#include "http/http_types.h"
#include "http/json_fields.h"
#include "store/comments.h"

namespace qm::json_comments {

// The entries of the comment into an open object (a review row adds "thread").
void write_comment_entries(json_fields::JsonObject& obj, const store::Comment& comment);
// The whole object.
void write_comment(std::string& out, const store::Comment& comment);

}  // namespace qm::json_comments

namespace qm::api::comment_handlers {

// 200 with the comment.
http::HttpResponse comment_json_response(const store::Comment& comment);

}  // namespace qm::api::comment_handlers
