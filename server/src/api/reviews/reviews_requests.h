#pragma once
// What the review routes share about their requests: the bodies that name a
// view, how those fields become a View, whether a review of the path belongs
// to the slug's repository, and how a route that reads a view's files finds
// its repository.
//
// A body the frame cannot read (415, 400, 422, 413, plain text) is refused
// before any lookup; a kind outside the eight is this layer's own 400, so the
// repository is looked up first.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "base/view.h"
#include "http/json_body.h"
#include "http/query_reader.h"

namespace qm::api::review_handlers {

// The view fields as sent: `kind` required, `key` "" when absent, `branch`
// absent or null for none.
struct ViewFields {
  std::string kind;
  std::string key;
  std::optional<std::string> branch;
  static ViewFields read(http::JsonObjectReader& r);
  static ViewFields read(http::QueryReader& q);
};

// Body of the snapshot, start and stop routes.
struct ViewBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  ViewFields view;
  static ViewBody from_json(http::JsonObjectReader& r);
};

// Query of GET active-review; `branch` is read and not used.
struct ViewQuery {
  ViewFields view;
  static ViewQuery from_query(http::QueryReader& q);
};

struct SetActiveBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string review_id;
  ViewFields view;
  static SetActiveBody from_json(http::JsonObjectReader& r);
};

struct FromCommentsBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::vector<std::string> comment_ids;
  ViewFields view;
  static FromCommentsBody from_json(http::JsonObjectReader& r);
};

// The kind matched exactly (400 "unknown view kind '{kind}'" otherwise); key
// and branch kept as sent, neither trimmed nor checked.
View view_from_body(const ViewFields& fields);

// 404 "no such repo '{slug}'" from the map alone, then 404 "no such review"
// (the same for an unknown id and another repository's) from one blocking job.
// Gives the repository. The caller's own work is a separate job: the review
// may be gone by then.
boost::asio::awaitable<std::shared_ptr<state::RepoState>> review_in_repo(
    std::shared_ptr<state::AppState> state, std::string slug, std::string review_id);

// A disk view refuses while a git operation is half done in the checkout;
// every other kind needs only an available checkout.
boost::asio::awaitable<std::shared_ptr<state::RepoState>> resolve_repo_for_submit(
    std::shared_ptr<state::AppState> state, std::string slug, ViewKind kind);

}  // namespace qm::api::review_handlers
