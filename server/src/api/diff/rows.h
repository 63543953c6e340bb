#pragma once
// GET /api/r/{slug}/rows and /rows/full ?path=...&kind=...[&key=][&head=][&base=]:
// the rows of one file of a view, as its diff shows them with blame (/rows,
// through the repository's caches), or with the whole file as context
// (/rows/full, read afresh and never cached). Both answer {"path", "rows",
// "lang"?}. Head and base are the ids the diff reply gave, used as spelled.
//
// /rows of a committed view is "private, max-age=31536000, immutable" when its
// ids name fixed commits (an abbreviation must begin the commit git reads it
// as); working and disk views, and /rows/full, are "no-store".
// Checks before the job, in order: the query, the repository lookup, "unknown
// view kind '{kind}'", "head and base must be resolved object ids" (each given
// id 7 to 64 hexadecimal digits). The job's refusals are listed in rows.cpp.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "base/view.h"
#include "diff/diff_types.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"

namespace qm::api::diff {

struct RowsQuery {
  std::string path;
  std::string kind;
  std::string key;  // "" when absent; used by working views only
  std::optional<std::string> head;
  std::optional<std::string> base;
  static RowsQuery from_query(http::QueryReader& q) {
    std::string path = q.required_name("path", http::NameKind::FilePath);
    std::string kind = q.required_str("kind");
    std::string key = q.optional_name("key", http::NameKind::ViewKey).value_or("");
    (void)q.optional_str("branch");  // accepted and ignored
    std::optional<std::string> head = q.optional_name("head", http::NameKind::PinnedId);
    return {std::move(path), std::move(kind), std::move(key), std::move(head),
            q.optional_name("base", http::NameKind::PinnedId)};
  }
};

struct RowsResult {
  std::vector<qm::diff::Row> rows;
  bool immutable = false;
};

// Throws ApiError::BadRequest "head and base must be resolved object ids".
void check_object_ids(const RowsQuery& query);

// The blocking jobs. Throw ApiError.
RowsResult rows_job(const state::AppState& state, state::RepoState& repo, const RowsQuery& query,
                    ViewKind kind);
std::vector<qm::diff::Row> rows_full_job(const state::AppState& state, state::RepoState& repo,
                                         const RowsQuery& query, ViewKind kind);

boost::asio::awaitable<http::HttpResponse> get_rows(std::shared_ptr<state::AppState> state,
                                              std::string slug, RowsQuery query);
boost::asio::awaitable<http::HttpResponse> get_rows_full(std::shared_ptr<state::AppState> state,
                                                   std::string slug, RowsQuery query);

void rows_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::diff
