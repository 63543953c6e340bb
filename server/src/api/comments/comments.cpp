/*
 * Lists, creates, changes and deletes the comments of a repository. Handlers resolve the slug to
 * an id, pass their work to the main database with the values it needs moved in, and write JSON
 * from what comes back. The list differs from the rest: its rows are written as JSON inside the
 * database job, into a series of strings that a body source then sends one after the other.
 */
#include "api/comments/comments.h"

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/comment_json.h"
#include "api/db_jobs.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "http/body_stream.h"
#include "http/json_text.h"
#include "http/responses.h"

namespace qm::api::comment_handlers {
namespace {

// The view of a comment: a kind outside the eight is the frame's 422 here,
// where the review routes answer it 400 themselves.
struct CommentView {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  // Wraps the view in a type with a from_json of its own, which is what lets required_record read
  // the nested object; the caller unwraps it at once.
  View view;
  static CommentView from_json(http::JsonObjectReader& r) {
    CommentView v;
    v.view.kind = r.required_enum<ViewKind>("kind", {{"branch", ViewKind::Branch},
                                                     {"commit", ViewKind::Commit},
                                                     {"branch_pair", ViewKind::BranchPair},
                                                     {"commit_pair", ViewKind::CommitPair},
                                                     {"range", ViewKind::Range},
                                                     {"tree", ViewKind::Tree},
                                                     {"disk", ViewKind::Disk},
                                                     {"working", ViewKind::Working}});
    // An absent key becomes empty text, so code further on has no missing key to deal with; the
    // branch stays optional.
    v.view.key = r.defaulted_name("key", http::NameKind::ViewKey).value_or("");
    v.view.branch = r.optional_name("branch", http::NameKind::Branch);
    return v;
  }
};

}  // namespace

// Members are read one at a time in this order, so when several are bad, the first in the order is
// the one reported. The side is taken as plain text here; the creating handler runs
// check_new_comment on the result before anything is stored.
NewCommentBody NewCommentBody::from_json(http::JsonObjectReader& r) {
  NewCommentBody b;
  auto& c = b.comment;
  c.view = r.required_record<CommentView>("view").view;
  c.file = r.required_name("file", http::NameKind::FilePath);
  c.side = r.required_str("side");
  c.line = r.optional_i64("line");
  c.body = r.required_str("body");
  c.anchor_text = r.defaulted_str("anchor_text").value_or("");
  // The raw JSON value is turned into text here, so what is stored can later be copied into a
  // reply unchanged.
  c.anchor_ctx = encode_anchor_ctx(r.value("anchor_ctx"));
  c.client_id = r.optional_str("client_id");
  return b;
}

// All three are optional, so a body may change one aspect and leave the others unset; {"resolved":
// true} sets neither the text nor the orphaned mark.
UpdateCommentBody UpdateCommentBody::from_json(http::JsonObjectReader& r) {
  UpdateCommentBody b;
  b.changes.body = r.optional_str("body");
  b.changes.resolved = r.optional_bool("resolved");
  b.changes.orphaned = r.optional_bool("orphaned");
  return b;
}

CommentListQuery CommentListQuery::from_query(http::QueryReader& q) {
  CommentListQuery out;
  out.kind = q.optional_str("kind");
  out.key = q.optional_name("key", http::NameKind::ViewKey);
  return out;
}

// Yields an array's text or "[]", never an error: a missing value, an object or a number all give
// "[]". The comment writer relies on this, since it copies the text into replies without checking
// it.
std::string encode_anchor_ctx(const nlohmann::json* value) {
  if (!value || !value->is_array()) return "[]";
  std::string text;
  try {
    json_fields::write_json_value(text, *value);
  } catch (const json_fields::JsonWriteError&) {
    // The text written before the failure is dropped, because half an array would spoil every
    // reply that includes it.
    return "[]";
  }
  return text;
}

namespace {

// Bytes a comment's JSON takes, give or take its escapes: its texts and room
// for the keys and the short values.
std::size_t written_size_guess(const store::Comment& c) {
  // With 180 bytes of text in all, the guess is 180 + 320 = 500. Text full of quotes or line
  // breaks can come out longer; the piece then grows by itself, which costs a copy but loses
  // nothing.
  std::size_t texts = c.id.size() + c.view.key.size() + c.file.size() + c.side.size() +
                      c.anchor_text.size() + c.anchor_ctx.size() + c.body.size() +
                      c.created_at.size() + c.updated_at.size() + c.view_label.size();
  if (c.view.branch) texts += c.view.branch->size();
  if (c.author) texts += c.author->size();
  return texts + 320;
}

}  // namespace

std::vector<std::string> comment_list_json(sqlite::Connection& conn, std::int64_t repo_id,
                                           const CommentListQuery& query) {
  // Written straight from the rows into pieces of fixed room. Neither one
  // block that grows by copying itself (every copy of a reply of many MiB lands
  // on fresh pages, whose faults were most of a wide list's time) nor room
  // taken ahead from one comment's size times the count (one wide comment
  // among thousands would ask for gigabytes).
  const bool whole_repo = !query.kind || !query.key;
  // A filter needs both kind and key. With just one of them the whole repository is listed, and a
  // lone kind is not checked. The test also has to stand before the dereference of the kind.
  if (!whole_repo && !view_kind_from_str(*query.kind)) {
    throw ApiError::bad_request("unknown view kind '" + *query.kind + "'");
  }
  std::vector<std::string> pieces(1);
  // Reserved before the opening text is assigned, so the first comments are appended into room
  // that is already there.
  pieces.back().reserve(kCommentListPieceBytes);
  pieces.back() = R"({"comments":[)";
  bool first = true;
  auto write = [&](const store::Comment& c) {
    // A comment that would make the piece grow starts a new one with room for
    // it, so that no piece copies itself into a larger block on the way.
    const std::size_t need = written_size_guess(c);
    // If 1000 bytes of room hold 700 and the guess is 500, 1200 does not fit and a new piece is
    // begun; with 400 held, 900 fits. A comment larger than the usual piece gets one with room for
    // its own size.
    if (pieces.back().size() + need > pieces.back().capacity()) {
      pieces.emplace_back().reserve(std::max(kCommentListPieceBytes, need));
    }
    std::string& out = pieces.back();
    // The flag spans all the pieces, so a new piece may begin with a comma. The pieces are valid
    // JSON just when joined in order.
    if (!first) out.push_back(',');
    first = false;
    json_comments::write_comment(out, c);
  };
  if (whole_repo) {
    store::visit_repo_comments(conn, repo_id, write);
  } else {
    store::visit_view_comments(conn, repo_id, *query.kind, *query.key, write);
  }
  // Goes to the last piece, which is the first one when there are no comments; the reply is then
  // {"comments":[]}.
  pieces.back().append("]}");
  return pieces;
}

namespace {

// The list's pieces as a reply body of known length.
class TextPiecesBody final : public http::BodySource {
 public:
  // The total is added up before anything is sent, while all pieces are still whole, because
  // next() empties them as it goes.
  explicit TextPiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    for (const std::string& p : pieces_) length_ += p.size();
  }
  std::optional<std::uint64_t> length() const override { return length_; }
  std::string_view next() override {
    // The view handed out last time points into this piece, so it can be freed no sooner than the
    // following call. With two pieces, the third call frees the second and returns the empty view
    // that marks the end. An empty piece would look like that end, but the list writer puts text
    // in each one.
    if (next_ > 0) pieces_[next_ - 1] = std::string();  // sent: its room goes back now
    if (next_ == pieces_.size()) return {};
    return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::uint64_t length_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

boost::asio::awaitable<http::HttpResponse> list_comments(std::shared_ptr<state::AppState> state,
                                                   std::string slug, CommentListQuery query) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  auto work = [repo_id, query = std::move(query)](sqlite::Connection& conn) {
    return comment_list_json(conn, repo_id, query);
  };
  std::vector<std::string> pieces = co_await on_main_db(*state, std::move(work));
  http::HttpResponse res = http::json_body_response("");
  // The source owns the pieces through the shared pointer, so they outlive this coroutine for as
  // long as the reply is being sent.
  http::set_body_source(res, std::make_shared<TextPiecesBody>(std::move(pieces)));
  co_return res;
}

boost::asio::awaitable<http::HttpResponse> create_comment(std::shared_ptr<state::AppState> state,
                                                    std::string slug, NewCommentBody body) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  // Runs before the database job is queued and before the comment is moved into it, so a refused
  // comment costs no database work.
  qm::reviews::check_new_comment(body.comment);
  auto work = [repo_id, comment = std::move(body.comment)](sqlite::Connection& conn) {
    return qm::reviews::create_comment(conn, repo_id, comment);
  };
  store::Comment stored = co_await on_main_db(*state, std::move(work));
  co_return comment_json_response(stored);
}

boost::asio::awaitable<http::HttpResponse> update_comment(std::shared_ptr<state::AppState> state,
                                                    std::string slug, std::string id,
                                                    UpdateCommentBody body) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  auto work = [repo_id, id = std::move(id),
               changes = std::move(body.changes)](sqlite::Connection& conn) {
    return qm::reviews::update_comment(conn, repo_id, id, changes);
  };
  // The reply shows the row the job returned, including the fields the request left alone.
  store::Comment stored = co_await on_main_db(*state, std::move(work));
  co_return comment_json_response(stored);
}

boost::asio::awaitable<http::HttpResponse> delete_comment(std::shared_ptr<state::AppState> state,
                                                    std::string slug, std::string id) {
  // The repository id goes along with the comment id, so the deletion is asked for within the
  // repository named in the path.
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  auto work = [repo_id, id = std::move(id)](sqlite::Connection& conn) {
    qm::reviews::delete_comment(conn, repo_id, id);
  };
  co_await on_main_db(*state, std::move(work));
  co_return http::json_value_response(nlohmann::json{{"ok", true}});
}

void comment_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::get, "/r/{slug}/comments", [state](http::RequestContext& ctx) {
    return list_comments(state, ctx.param("slug"), ctx.query<CommentListQuery>());
  });
  router.api(verb::post, "/r/{slug}/comments", [state](http::RequestContext& ctx) {
    return create_comment(state, ctx.param("slug"), ctx.json<NewCommentBody>());
  });
  router.api(verb::patch, "/r/{slug}/comments/{id}", [state](http::RequestContext& ctx) {
    return update_comment(state, ctx.param("slug"), ctx.param("id"), ctx.json<UpdateCommentBody>());
  });
  router.api(verb::delete_, "/r/{slug}/comments/{id}", [state](http::RequestContext& ctx) {
    return delete_comment(state, ctx.param("slug"), ctx.param("id"));
  });
}

}  // namespace qm::api::comment_handlers
