#pragma once
// GET /api/r/{slug}/tags?path=...[&kind=...&key=...&branch=...]: the tags of
// one file of the working tree (no kind, or "disk") or of a view, as
// {"tags": [...], "lang": id or null}. "lang" is the path's language id even
// when that language has no tags.
//
// A file that cannot be read as text (missing, outside the checkout, not a
// regular file, over the read limit, binary) has no tags: 200 with []. The
// view's own failures are the reply: a view that does not resolve, an unknown
// worktree (404), a worktree in the middle of a git operation (busy, 503), a
// path git cannot read at the view's commit (kind "git").
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "index/tags.h"

namespace qm::api::tree {

// {"name", "kind", "is_definition", "start_line", "end_line", "start_col",
// "end_col"}, in this order.
void write_tag(std::string& out, const index::tags::Tag& tag);

struct TagsQuery {
  std::string path;
  std::optional<std::string> kind;
  std::optional<std::string> key;
  std::optional<std::string> branch;
  static TagsQuery from_query(http::QueryReader& q) {
    std::string path = q.required_name("path", http::NameKind::FilePath);
    std::optional<std::string> kind = q.optional_str("kind");
    std::optional<std::string> key = q.optional_name("key", http::NameKind::ViewKey);
    return {std::move(path), std::move(kind), std::move(key), q.optional_name("branch", http::NameKind::Branch)};
  }
};

// The blocking job: the file's text from disk or from the view, then its tags
// (empty when there is no text or no tags).
std::vector<index::tags::Tag> tags_job(const state::AppState& state, const state::RepoState& repo,
                                       const TagsQuery& query);

boost::asio::awaitable<http::HttpResponse> tags(std::shared_ptr<state::AppState> state, std::string slug,
                                          TagsQuery query);

void tags_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::tree
