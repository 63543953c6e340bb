/*
 * Builds the preview of one commit as a single JSON text: the commit record, the list of files,
 * and row excerpts of a limited sample of them. The handler checks the id, finds the repository
 * and leaves both the diff lookup and the writing of the JSON to a blocking job. Within the job,
 * one function picks which files to sample and another cuts each file's rows, giving excerpts that
 * point back into the shared diff. That diff must therefore stay held until the text is complete.
 */
#include "api/diff/commit_preview.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/diff_json.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/object_id.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "views/blob_at.h"
#include "views/cached_diffs.h"

namespace qm::api::diff {

// Returns positions in ascending order without duplicates. Sampling starts at 13 files, where the
// step (files - 1) / 11 is already above 1, so two values of k cannot round down to the same
// position.
std::vector<std::size_t> excerpt_positions(std::size_t files) {
  std::vector<std::size_t> out;
  if (files <= kExcerptFiles) {
    for (std::size_t i = 0; i < files; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t k = 0; k < kExcerptFiles; ++k) {
    // Multiplying before dividing spreads the rounding and lands the last k exactly on files - 1.
    // With 13 files, k = 10 gives 120 / 11 = 10 and k = 11 gives 12, so only position 11 is
    // skipped; dividing first would make the step 1 and miss the last file.
    out.push_back(k * (files - 1) / (kExcerptFiles - 1));
  }
  return out;
}

// The result copies the rows it shows but keeps only a pointer to the file, so the caller must
// keep the diff alive as long as the excerpt.
CommitExcerpt excerpt_of(const qm::diff::DiffFile& file) {
  CommitExcerpt out;
  out.file = &file;
  const std::vector<qm::diff::Row>& rows = file.rows;
  if (rows.size() <= kExcerptWholeRows) {
    out.rows = rows;
    return out;
  }
  // Head and tail add up to kExcerptWholeRows, so past the check above they cannot overlap and at
  // least one row is omitted. A file of 25 rows gives rows 0 to 15 and 17 to 24, with omitted_rows
  // 1 and omitted_after 16.
  out.rows.assign(rows.begin(), rows.begin() + kExcerptHead);
  out.rows.insert(out.rows.end(), rows.end() - kExcerptTail, rows.end());
  out.omitted_rows = rows.size() - kExcerptHead - kExcerptTail;
  out.omitted_after = kExcerptHead;
  return out;
}

namespace {

void write_file_keys(json_fields::JsonObject& obj, const qm::diff::DiffFile& file) {
  diff_json::write_diff_file(obj, file, file.status);
}

}  // namespace

std::string commit_preview_job(const state::AppState& state, const state::RepoState& repo,
                               const std::string& sha) {
  // Holding this pointer to the end of the function keeps valid both the files reference and the
  // file pointers inside the excerpts.
  const std::shared_ptr<const git::CommitDiff> value =
      views::commit_diff_spelled(repo, sha, state.config->commit_diff_limits);
  const std::vector<qm::diff::DiffFile>& files = value->diff.files;
  std::string out;
  json_fields::JsonObject obj = json_fields::begin_object(out);
  // The key goes out alone because write_commit appends its value straight to the same string;
  // nothing may be written between the two calls.
  json_fields::write_key(obj, "info");
  diff_json::write_commit(out, value->commit);
  json_fields::write_array_field(obj, "files", files,
                                 [](std::string& o, const qm::diff::DiffFile& file) {
                                   json_fields::JsonObject item = json_fields::begin_object(o);
                                   write_file_keys(item, file);
                                   json_fields::end_object(item);
                                 });
  std::vector<CommitExcerpt> excerpts;
  for (std::size_t position : excerpt_positions(files.size())) {
    excerpts.push_back(excerpt_of(files[position]));
  }
  json_fields::write_array_field(obj, "excerpts", excerpts,
                                 [](std::string& o, const CommitExcerpt& excerpt) {
                                   json_fields::JsonObject item = json_fields::begin_object(o);
                                   write_file_keys(item, *excerpt.file);
                                   json_fields::write_key(item, "rows");
                                   diff_json::write_rows(o, excerpt.rows);
                                   json_fields::write_u64_field(item, "omitted_rows",
                                                                excerpt.omitted_rows);
                                   json_fields::write_u64_field(item, "omitted_after",
                                                                excerpt.omitted_after);
                                   json_fields::end_object(item);
                                 });
  diff_json::write_truncation_field(obj, value->diff.truncated);
  json_fields::end_object(obj);
  return out;
}

boost::asio::awaitable<http::HttpResponse> get_commit_preview(std::shared_ptr<state::AppState> state,
                                                        std::string slug,
                                                        CommitPreviewQuery query) {
  if (!base::is_object_id_or_abbreviation(query.sha)) {
    throw ApiError::bad_request("commit must be a hexadecimal object ID");
  }
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  auto job = [state, repo, sha = std::move(query.sha)] {
    return commit_preview_job(*state, *repo, sha);
  };
  co_return http::json_body_response(co_await run_blocking(std::move(job)));
}

void commit_preview_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api(boost::beast::http::verb::get, "/r/{slug}/commit/preview",
             [state](http::RequestContext& ctx) {
               return get_commit_preview(state, ctx.param("slug"),
                                         ctx.query<CommitPreviewQuery>());
             });
}

}  // namespace qm::api::diff
