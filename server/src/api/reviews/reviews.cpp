/*
 * Serves the reading, creating and active-target routes of reviews, and registers these together
 * with the update, merge, reply and submit routes. A typical handler reduces the slug to a
 * repository id, turns the body's view fields into a View, and runs a closure on the main
 * database. Creation goes through make_review, which commits the new review before loading its
 * detail for the reply. A view's active review is a stored pointer, which can be read, set, or
 * cleared apart from the review itself.
 */
#include "api/reviews/reviews.h"

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/reviews/review_changes.h"
#include "api/reviews/review_json.h"
#include "api/reviews/review_replies.h"
#include "api/reviews/review_submit.h"
#include "api/db_jobs.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/timestamp.h"
#include "http/json_text.h"
#include "http/responses.h"
#include "sqlite/transaction.h"
#include "store/comments.h"
#include "store/reviews.h"

namespace qm::api::review_handlers {
namespace {

// The caller supplies the 404 text because routes word it differently: set_active_review says "in
// this repo", the others do not.
store::ReviewDetail detail_or_404(sqlite::Connection& conn, const std::string& id,
                                  const char* missing) {
  auto detail = store::load_review_detail(conn, id);
  if (!detail) throw ApiError::not_found(missing);
  // *detail is not a plain local, so without the move the return would copy the whole detail, rows
  // and threads included.
  return std::move(*detail);
}

// The new review and its pointer and links in one transaction, then its detail.
template <class Make>
store::ReviewDetail make_review(sqlite::Connection& conn, Make make) {
  // Declared outside the block so that it outlives the transaction.
  std::string id;
  {
    // The inner block ends the transaction before the detail is read. If make throws, commit is
    // never reached and no detail is loaded.
    sqlite::Transaction tx(conn);
    id = make(conn);
    tx.commit();
  }
  return detail_or_404(conn, id, "no such review");
}

}  // namespace

boost::asio::awaitable<http::HttpResponse> list_reviews(std::shared_ptr<state::AppState> state,
                                                  std::string slug) {
  // Only the number is kept, so the closure needs no hold on the repository object.
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  // The job returns finished JSON text rather than records, so the rows are turned into text
  // before the handler resumes. With no reviews the result is {"reviews":[]}.
  auto work = [repo_id](sqlite::Connection& conn) {
    const auto reviews = store::list_repo_reviews(conn, repo_id);
    std::string out = R"({"reviews":[)";
    for (std::size_t i = 0; i < reviews.size(); ++i) {
      // The comma goes before each entry but the first, so none trails the last.
      if (i > 0) out.push_back(',');
      json_reviews::write_review_summary(out, reviews[i]);
    }
    out.append("]}");
    return out;
  };
  std::string body = co_await on_main_db(*state, std::move(work));
  co_return http::json_body_response(std::move(body));
}

boost::asio::awaitable<http::HttpResponse> get_review(std::shared_ptr<state::AppState> state,
                                                std::string slug, std::string id) {
  // Ownership is settled here, because the load below goes by id alone and knows nothing of the
  // repository.
  co_await review_in_repo(state, std::move(slug), id);
  auto work = [id = std::move(id)](sqlite::Connection& conn) {
    // The load is a separate step from the check above, so a review removed in between still ends
    // in a 404.
    return detail_or_404(conn, id, "no such review");
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

boost::asio::awaitable<http::HttpResponse> create_review(std::shared_ptr<state::AppState> state,
                                                   std::string slug, ViewBody body) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  View view = view_from_body(body.view);
  auto work = [repo_id, view = std::move(view)](sqlite::Connection& conn) {
    // Every comment of the view counts, loose or not: a view whose comments
    // all sit in reviews still gets its new, empty target.
    if (store::count_view_comments(conn, repo_id, view_kind_text(view.kind), view.key) == 0) {
      // Nothing has been written at this point, so the refusal leaves nothing to undo.
      throw ApiError::bad_request("no comments on this view to snapshot");
    }
    // Taken once and handed down, so the whole creation works from a single time.
    const std::string now = base::now_rfc3339();
    // Capturing by reference is fine here: make_review calls the lambda before it returns, while
    // view and now are still in scope.
    return make_review(conn, [&](sqlite::Connection& c) {
      return store::create_review_adopting_comments(c, repo_id, view, now);
    });
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

boost::asio::awaitable<http::HttpResponse> review_from_comments(std::shared_ptr<state::AppState> state,
                                                          std::string slug, FromCommentsBody body) {
  // Checked before the slug, so an empty selection for an unknown repository answers 400, not 404.
  if (body.comment_ids.empty()) throw ApiError::bad_request("select at least one comment");
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  View view = view_from_body(body.view);
  // The ids travel in the order sent, and nothing here drops repeats or compares them with the
  // view; that is left to create_review_from_comments.
  auto work = [repo_id, view = std::move(view),
               ids = std::move(body.comment_ids)](sqlite::Connection& conn) {
    const std::string now = base::now_rfc3339();
    return make_review(conn, [&](sqlite::Connection& c) {
      return store::create_review_from_comments(c, repo_id, view, ids, now);
    });
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

// Having no active review is an ordinary 200 with nulls, not a 404, so a client can ask about a
// view at any time.
boost::asio::awaitable<http::HttpResponse> get_active_review(std::shared_ptr<state::AppState> state,
                                                       std::string slug, ViewQuery query) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  View view = view_from_body(query.view);
  auto work = [repo_id, view = std::move(view)](sqlite::Connection& conn) {
    // The object is built in pieces, and each path must close it. No pointer gives
    // {"review_id":null,"review":null}; a pointer to a review "r1" gives
    // {"review_id":"r1","review":{…}}.
    std::string out = R"({"review_id":)";
    const auto id = store::active_review_id(conn, repo_id, view);
    if (!id) {
      out.append(R"(null,"review":null})");
      return out;
    }
    // The literals on either side hold no quotes for the id, so this call has to write them along
    // with the escaped text.
    json_fields::write_escaped_str(out, *id);
    out.append(R"(,"review":)");
    // Gone between the two reads: the id stays, the review is null.
    const auto detail = store::load_review_detail(conn, *id);
    if (detail) {
      json_reviews::write_review(out, *detail);
    } else {
      out.append("null");
    }
    out.push_back('}');
    return out;
  };
  std::string body = co_await on_main_db(*state, std::move(work));
  co_return http::json_body_response(std::move(body));
}

// Makes the same store call as create_review but without counting comments first, so a view with
// no comments yet can get its target.
boost::asio::awaitable<http::HttpResponse> start_active_review(std::shared_ptr<state::AppState> state,
                                                         std::string slug, ViewBody body) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  View view = view_from_body(body.view);
  auto work = [repo_id, view = std::move(view)](sqlite::Connection& conn) {
    const std::string now = base::now_rfc3339();
    return make_review(conn, [&](sqlite::Connection& c) {
      return store::create_review_adopting_comments(c, repo_id, view, now);
    });
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

boost::asio::awaitable<http::HttpResponse> set_active_review(std::shared_ptr<state::AppState> state,
                                                       std::string slug, SetActiveBody body) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  View view = view_from_body(body.view);
  auto work = [repo_id, view = std::move(view),
               id = std::move(body.review_id)](sqlite::Connection& conn) {
    // One text serves both a review of another repository and one that is gone when its detail is
    // loaded, so the answer does not tell the two apart.
    constexpr const char* kMissing = "no such review in this repo";
    // Status and view are not compared: an archived review can be named, and
    // then the stream reads as having none.
    if (store::review_repo_id(conn, id) != repo_id) throw ApiError::not_found(kMissing);
    // Must stay below the repository check, or a view could be pointed at another repository's
    // review. The detail is loaded afterwards so that its "is_active_target" is read after the
    // change.
    store::set_active_review(conn, repo_id, view, id, base::now_rfc3339());
    return detail_or_404(conn, id, kMissing);
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

// Clears only the view's pointer. No review is named in the request or loaded, so the reply is a
// fixed {"ok":true} instead of a detail.
boost::asio::awaitable<http::HttpResponse> stop_active_review(std::shared_ptr<state::AppState> state,
                                                        std::string slug, ViewBody body) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  View view = view_from_body(body.view);
  auto work = [repo_id, view = std::move(view)](sqlite::Connection& conn) {
    store::clear_active_review(conn, repo_id, view);
  };
  // The job yields no value, but it is still awaited: the reply goes out only after the clear has
  // finished, and an error from it replaces the "ok".
  co_await on_main_db(*state, std::move(work));
  co_return http::json_value_response(nlohmann::json{{"ok", true}});
}

// Each lambda holds its own copy of the state pointer, so the state lives as long as the routes
// do. Path values and bodies are taken from ctx while the handler is being called and passed by
// value, so the handlers themselves never refer to ctx. A body that fails to parse therefore stops
// the request before any handler code runs.
void review_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  // In the order of the route table: the fixed paths under /reviews before
  // the ones that take an id.
  router.api(verb::get, "/r/{slug}/reviews",
             [state](http::RequestContext& ctx) { return list_reviews(state, ctx.param("slug")); });
  router.api(verb::post, "/r/{slug}/reviews", [state](http::RequestContext& ctx) {
    return create_review(state, ctx.param("slug"), ctx.json<ViewBody>());
  });
  router.api(verb::post, "/r/{slug}/reviews/merge", [state](http::RequestContext& ctx) {
    return merge_reviews(state, ctx.param("slug"), ctx.json<MergeBody>());
  });
  router.api(verb::post, "/r/{slug}/reviews/submit", [state](http::RequestContext& ctx) {
    return submit_review(state, ctx.param("slug"), ctx.json<SubmitBody>());
  });
  // Has one segment more than the fixed paths, so "merge" or "submit" alone cannot match it.
  router.api(verb::post, "/r/{slug}/reviews/{id}/comments", [state](http::RequestContext& ctx) {
    return add_review_comments(state, ctx.param("slug"), ctx.param("id"),
                               ctx.json<AddCommentsBody>());
  });
  // "from-comments" would fit the {id} pattern as well, so keep this above the routes that end in
  // an id.
  router.api(verb::post, "/r/{slug}/reviews/from-comments", [state](http::RequestContext& ctx) {
    return review_from_comments(state, ctx.param("slug"), ctx.json<FromCommentsBody>());
  });
  router.api(verb::get, "/r/{slug}/reviews/{id}", [state](http::RequestContext& ctx) {
    return get_review(state, ctx.param("slug"), ctx.param("id"));
  });
  router.api(verb::patch, "/r/{slug}/reviews/{id}", [state](http::RequestContext& ctx) {
    return update_review(state, ctx.param("slug"), ctx.param("id"), ctx.json<UpdateReviewBody>());
  });
  router.api(verb::post, "/r/{slug}/reviews/{id}/messages", [state](http::RequestContext& ctx) {
    return add_message(state, ctx.param("slug"), ctx.param("id"), ctx.json<NewMessageBody>());
  });
  router.api(verb::post, "/r/{slug}/reviews/{id}/respond", [state](http::RequestContext& ctx) {
    return respond(state, ctx.param("slug"), ctx.param("id"), ctx.json<RespondBody>());
  });
  // These four paths hang off the repository, not off /reviews, because they address a view's
  // pointer. The GET takes its view from the query string, the POSTs from the body.
  router.api(verb::get, "/r/{slug}/active-review", [state](http::RequestContext& ctx) {
    return get_active_review(state, ctx.param("slug"), ctx.query<ViewQuery>());
  });
  router.api(verb::post, "/r/{slug}/active-review", [state](http::RequestContext& ctx) {
    return start_active_review(state, ctx.param("slug"), ctx.json<ViewBody>());
  });
  // The only active-review route whose body names a review besides the view.
  router.api(verb::post, "/r/{slug}/active-review/set", [state](http::RequestContext& ctx) {
    return set_active_review(state, ctx.param("slug"), ctx.json<SetActiveBody>());
  });
  router.api(verb::post, "/r/{slug}/active-review/stop", [state](http::RequestContext& ctx) {
    return stop_active_review(state, ctx.param("slug"), ctx.json<ViewBody>());
  });
}

}  // namespace qm::api::review_handlers
