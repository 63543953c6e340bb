/*
 * Answers a repository's file list from the index database, without walking the working tree. The
 * slug is resolved to a repository first, then one database job reads the files and the index
 * state together, and the reply is written from that result.
 */
#include "api/tree/file_list.h"

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/db_jobs.h"
#include "api/repo_lookup.h"
#include "api/tree/tree.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "store/index_reads.h"

namespace qm::api::tree {

FilesReply files_job(const store::IndexDb& index_db, std::int64_t repo_id, std::size_t limit) {
  // Both reads share one read_index call and one connection, so the list and the state that
  // describes it are fetched together.
  return store::read_index(index_db, [&](sqlite::Connection& conn) {
    FilesReply out;
    out.listing = index::list_files(conn, repo_id, limit);
    out.index = index::read_index_state(conn, repo_id);
    return out;
  });
}

boost::asio::awaitable<http::HttpResponse> files(std::shared_ptr<state::AppState> state, std::string slug,
                                           FilesQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  std::size_t limit = state->config->index_max_files;
  // The configured maximum is a ceiling and also the default: with 5000 configured, 200 stays 200,
  // while 9000 or no limit gives 5000. The minimum is taken in 64 bits before the cast, so a huge
  // value cannot wrap to a small one.
  if (query.limit) limit = static_cast<std::size_t>(std::min<std::uint64_t>(*query.limit, limit));
  // Copies the id and the limit, so the job needs neither the repository object nor the query.
  auto job = [index_db = state->index_db, id = repo->id, limit] {
    return files_job(index_db, id, limit);
  };
  // Uses the index database's own jobs() instead of the plain run_blocking.
  const FilesReply reply = co_await run_db_blocking(state->index_db.jobs(), std::move(job));
  co_return http::json_object_response([&reply](json_fields::JsonObject& obj) {
    json_fields::write_array_field(obj, "files", reply.listing.files,
                                   [](std::string& out, const index::IndexedFile& f) {
                                     auto o = json_fields::begin_object(out);
                                     json_fields::write_str_field(o, "path", f.path);
                                     json_fields::write_i64_field(o, "lines", f.lines);
                                     json_fields::write_i64_field(o, "size", f.size);
                                     json_fields::write_bool_field(o, "binary", f.binary);
                                     json_fields::write_bool_field(o, "indexed", f.indexed);
                                     json_fields::end_object(o);
                                   });
    json_fields::write_bool_field(obj, "truncated", reply.listing.truncated);
    write_index_entry(obj, reply.index);
  });
}

void file_list_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  // Slug and query are taken from `ctx` here and handed over by value, so the coroutine does not
  // need `ctx` later.
  router.api(boost::beast::http::verb::get, "/r/{slug}/files", [state](http::RequestContext& ctx) {
    return files(state, ctx.param("slug"), ctx.query<FilesQuery>());
  });
}

}  // namespace qm::api::tree
