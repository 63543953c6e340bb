/*
 * Turns the review routes' bodies and queries into plain fields, those fields into a View, and a
 * slug into its repository. Reading leaves the kind as text and view_from_body judges it later, so
 * a handler can look the repository up between the two. The coroutines at the end tie a review id
 * to the slug's repository, or choose how strictly the checkout is examined.
 */
#include "api/reviews/reviews_requests.h"

#include <utility>

#include "api/db_jobs.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "store/reviews.h"

namespace qm::api::review_handlers {

ViewFields ViewFields::read(http::JsonObjectReader& r) {
  ViewFields f;
  f.kind = r.required_str("kind");
  f.key = r.defaulted_name("key", http::NameKind::ViewKey).value_or("");
  f.branch = r.optional_name("branch", http::NameKind::Branch);
  return f;
}

ViewFields ViewFields::read(http::QueryReader& q) {
  ViewFields f;
  f.kind = q.required_str("kind");
  f.key = q.optional_name("key", http::NameKind::ViewKey).value_or("");
  f.branch = q.optional_name("branch", http::NameKind::Branch);
  return f;
}

ViewBody ViewBody::from_json(http::JsonObjectReader& r) { return ViewBody{ViewFields::read(r)}; }

ViewQuery ViewQuery::from_query(http::QueryReader& q) { return ViewQuery{ViewFields::read(q)}; }

SetActiveBody SetActiveBody::from_json(http::JsonObjectReader& r) {
  SetActiveBody b;
  b.review_id = r.required_str("review_id");
  b.view = ViewFields::read(r);
  return b;
}

FromCommentsBody FromCommentsBody::from_json(http::JsonObjectReader& r) {
  FromCommentsBody b;
  b.comment_ids = r.required_str_list("comment_ids");
  b.view = ViewFields::read(r);
  return b;
}

View view_from_body(const ViewFields& fields) {
  auto kind = view_kind_from_str(fields.kind);
  if (!kind) throw ApiError::bad_request("unknown view kind '" + fields.kind + "'");
  View view;
  view.kind = *kind;
  view.key = fields.key;
  view.branch = fields.branch;
  return view;
}

// The slug is resolved before the job starts, so an unknown repository costs no database work. The
// job takes the id by move and borrows nothing from this frame.
boost::asio::awaitable<std::shared_ptr<state::RepoState>> review_in_repo(
    std::shared_ptr<state::AppState> state, std::string slug, std::string review_id) {
  auto repo = repo_by_slug(*state, slug);
  auto work = [review_id = std::move(review_id)](sqlite::Connection& conn) {
    return store::review_repo_id(conn, review_id);
  };
  const std::optional<std::int64_t> owner = co_await on_main_db(*state, std::move(work));
  // An empty optional differs from every id, so an unknown review and one owned by repository 7,
  // when the slug names repository 3, end in the same 404.
  if (owner != repo->id) throw ApiError::not_found("no such review");
  co_return repo;
}

boost::asio::awaitable<std::shared_ptr<state::RepoState>> resolve_repo_for_submit(
    std::shared_ptr<state::AppState> state, std::string slug, ViewKind kind) {
  if (kind == ViewKind::Disk) co_return co_await run_repo_blocking(*state, std::move(slug));
  co_return co_await resolve_repo(*state, std::move(slug));
}

}  // namespace qm::api::review_handlers
