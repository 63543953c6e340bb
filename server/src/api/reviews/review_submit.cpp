/*
 * Takes comments from a coding agent, either as a new review or as additions to one. Both handlers
 * check the body first, then settle the repository, and do the slow part in one blocking job:
 * resolve the view, pin the comments to its text, write. The job takes its writing connection only
 * once the comments are pinned, so reading files holds none. A new review names its view in the
 * body, while an addition uses the view stored with the review.
 */
#include "api/reviews/review_submit.h"

#include <utility>

#include "api/reviews/review_json.h"
#include "api/db_jobs.h"
#include "base/api_error.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "reviews/agent_reviews.h"
#include "reviews/decisions.h"
#include "store/reviews.h"
#include "views/resolve.h"

namespace qm::api::review_handlers {
namespace {

// Counted in characters, as the refusal says: a name in a non-Latin script
// must not get half the room of an ASCII one.
constexpr std::size_t kMaxAuthorChars = 64;

// Steps pos by the byte length of each decoded sequence and count by one, so "né" counts 2
// although it is 3 bytes long. The loop ends only because each decode moves pos forward.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += base::decode_utf8(text, pos).length;
  return count;
}

// Makes absent and blank the same: nothing and "  " both give nullopt, while " ok " gives "ok".
// Callers can therefore treat a present value as non-empty.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out(base::trim_unicode_whitespace(*text));
  if (out.empty()) return std::nullopt;
  return out;
}

// "human" is the author a reply gets by default, so an agent may not submit under it, nor as
// "Human" or "HUMAN".
bool is_human(std::string_view name) { return base::ascii_equal_ignoring_case(name, "human"); }

// The limit is inclusive: 500 comments pass and 501 are refused.
void check_count(std::size_t count) {
  if (count > kMaxCommentsPerRequest) {
    throw ApiError::bad_request("at most " + std::to_string(kMaxCommentsPerRequest) +
                                " comments per request");
  }
}

// Rebuilds the textual view reference that resolve_view takes from a typed View. Both callers run
// it inside their blocking job, at a point where they hold no connection of their own.
views::ResolvedView resolve(const state::AppState& state, const state::RepoState& repo,
                            const View& view) {
  views::ViewRef ref;
  ref.kind = std::string(view_kind_text(view.kind));
  ref.key = view.key;
  ref.branch = view.branch;
  return views::resolve_view(repo, ref, *state.db.pool);
}

}  // namespace

SubmitBody SubmitBody::from_json(http::JsonObjectReader& r) {
  SubmitBody b;
  b.view = r.required_record<ViewBody>("view").view;
  b.author = r.required_str("author");
  b.title = r.optional_str("title");
  b.decision = r.optional_str("decision");
  // A review may be submitted without comments, so absent becomes an empty list; AddCommentsBody
  // requires the member instead.
  b.comments =
      r.optional_record_list<SubmitComment>("comments").value_or(std::vector<SubmitComment>{});
  return b;
}

AddCommentsBody AddCommentsBody::from_json(http::JsonObjectReader& r) {
  AddCommentsBody b;
  b.author = r.required_str("author");
  b.comments = r.required_record_list<SubmitComment>("comments");
  return b;
}

boost::asio::awaitable<http::HttpResponse> submit_review(std::shared_ptr<state::AppState> state,
                                                   std::string slug, SubmitBody body) {
  qm::reviews::Submission submission;
  submission.author = std::string(base::trim_unicode_whitespace(body.author));
  // Tested on the trimmed name, so blanks around it neither use up the limit nor hide "human".
  if (submission.author.empty() || char_count(submission.author) > kMaxAuthorChars ||
      is_human(submission.author)) {
    throw ApiError::bad_request(
        "author must be a name of 1-64 characters identifying the reviewing agent");
  }
  check_count(body.comments.size());
  submission.decision = trimmed_or_none(body.decision);
  // A blank decision has already become none and skips this test; only a real value is compared
  // with the known ones.
  if (submission.decision && !qm::reviews::decision_is_known(*submission.decision)) {
    throw ApiError::bad_request("unknown decision '" + *submission.decision + "'");
  }
  submission.title = trimmed_or_none(body.title);
  const View sent = view_from_body(body.view);
  if (sent.kind == ViewKind::Working) {
    throw ApiError::bad_request(
        "this view cannot be reviewed — its content can change between requests");
  }

  // The kind goes along because whether the repository can serve the request depends on it: a disk
  // view is refused during a half-done git operation.
  std::shared_ptr<state::RepoState> repo =
      co_await resolve_repo_for_submit(state, std::move(slug), sent.kind);
  // The job is mutable because it fills in submission and moves comments out. Holding repo as a
  // shared_ptr keeps the repository state alive until the job ends.
  auto job = [state, repo, sent, submission = std::move(submission),
              comments = std::move(body.comments)]() mutable {
    const views::ResolvedView view = resolve(*state, *repo, sent);
    // The resolved view is stored, not the one sent, so the review records the same view its
    // comments are pinned to.
    submission.view = view;
    submission.comments =
        anchor_from_file(*repo, view, std::move(comments), state->config->max_file_bytes);
    auto conn = state->db.conn();
    return qm::reviews::store_submission(*conn, repo->id, submission);
  };
  const store::ReviewDetail detail = co_await run_blocking(std::move(job));
  co_return review_json_response(detail);
}

boost::asio::awaitable<http::HttpResponse> add_review_comments(std::shared_ptr<state::AppState> state,
                                                         std::string slug, std::string id,
                                                         AddCommentsBody body) {
  std::string author(base::trim_unicode_whitespace(body.author));
  if (author.empty()) throw ApiError::bad_request("author is required");
  if (body.comments.empty()) throw ApiError::bad_request("no comments to add");
  check_count(body.comments.size());
  // slug is copied here, not moved, because resolve_repo_for_submit needs it again below.
  co_await review_in_repo(state, slug, id);

  // Copies id, since the later job still needs it. The kind must be known before the repository
  // can be resolved for it, hence this separate small read.
  auto kind_of = [id](sqlite::Connection& conn) -> std::optional<ViewKind> {
    auto review = store::get_review(conn, id);
    if (!review) return std::nullopt;
    return review->view.kind;
  };
  const std::optional<ViewKind> kind = co_await on_main_db(*state, std::move(kind_of));
  // The review can vanish between the ownership check and this read, so a missing row gets the
  // same 404.
  if (!kind) throw ApiError::not_found("no such review");
  std::shared_ptr<state::RepoState> repo =
      co_await resolve_repo_for_submit(state, std::move(slug), *kind);

  auto job = [state, repo, id = std::move(id), author = std::move(author),
              comments = std::move(body.comments)]() mutable {
    View stored;
    {
      // Given back before git runs and files are read.
      auto conn = state->db.conn();
      // Checking the adder first spares a refused request the file reading, and yields the view to
      // pin against.
      stored = qm::reviews::check_adder(*conn, id, author).view;
    }
    const views::ResolvedView view = resolve(*state, *repo, stored);
    const auto anchored =
        anchor_from_file(*repo, view, std::move(comments), state->config->max_file_bytes);
    // A second connection, taken after the files are read; the first went back when its block
    // closed.
    auto conn = state->db.conn();
    return qm::reviews::add_agent_comments(*conn, repo->id, id, author, anchored);
  };
  const store::ReviewDetail detail = co_await run_blocking(std::move(job));
  co_return review_json_response(detail);
}

}  // namespace qm::api::review_handlers
