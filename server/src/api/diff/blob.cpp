/*
 * Answers a request for one file's text from one of three sources: the cached blob when a ref is
 * in force, the working tree on disk, or HEAD when the disk copy gives no text. The handler
 * resolves the repository, checks the form of the ref, and hands the reading to a blocking job.
 * The job returns the text together with the ref it was read at and whether that ref is fixed; the
 * handler turns these into the JSON fields and the cache header.
 */
#include "api/diff/blob.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "base/api_error.h"
#include "base/object_id.h"
#include "git/blobs.h"
#include "git/command.h"
#include "git/files.h"
#include "git/location.h"
#include "git/operations.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "index/language_for_path.h"
#include "repos/last_commit.h"
#include "repos/paths.h"
#include "views/blob_at.h"

namespace qm::api::diff {
namespace {

constexpr const char* kUnreadable = "binary or unreadable content";
constexpr const char* kImmutable = "private, max-age=31536000, immutable";

}  // namespace

BlobReply blob_job(const state::AppState& state, const state::RepoState& repo, const BlobQuery& query) {
  const Config& config = *state.config;
  // disk=true overrides a given ref: the working tree is read instead, and the reply then names no
  // ref and is sent as no-store.
  if (query.ref && !query.disk) {
    std::shared_ptr<const cache::BlobValue> value =
        views::blob_at(repo, *query.ref, query.path, config.max_file_bytes);
    if (!value->text) throw ApiError::unsupported(kUnreadable);
    // The cached value is shared and const, so its text is copied into the reply rather than moved
    // out.
    return {*value->text, *query.ref, value->pinned};
  }
  auto to_local = [&config](const std::filesystem::path& p) {
    return qm::repos::to_local_path(config, p);
  };
  const std::filesystem::path source_root = qm::repos::local_path(config, repo.source_id, "");
  const git::RepoLocation location = git::repo_location(to_local, repo.path, source_root,
                                                        query.worktree, config.remote_cache_root);
  if (!query.disk) git::refuse_during_operation(location);
  if (std::optional<std::string> text =
          git::read_disk_text(location.work_tree, query.path, config.max_file_bytes)) {
    return {std::move(*text), std::nullopt, false};
  }
  // Not readable on disk (gone, not a file, too large, binary): HEAD's copy.
  std::optional<std::string> at_head;
  try {
    at_head = git::read_blob(location, "HEAD", query.path, config.max_file_bytes);
  } catch (const git::GitError& e) {
    throw git::reply_error(e);
  }
  // read_blob fails in two ways: a GitError, translated above into git's own reply, or an empty
  // result, which ends here as unsupported content.
  if (!at_head) throw ApiError::unsupported(kUnreadable);
  return {std::move(*at_head), std::nullopt, false};
}

boost::asio::awaitable<http::HttpResponse> get_blob(std::shared_ptr<state::AppState> state,
                                              std::string slug, BlobQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  if (query.ref && !base::is_object_id_or_abbreviation(*query.ref)) {
    throw ApiError::bad_request("ref must be a resolved object id");
  }
  // The job holds its own shared pointers and query, so nothing it reads depends on the handler's
  // frame. The query is copied, not moved, because the reply below still needs its path.
  auto job = [state, repo, query] { return blob_job(*state, *repo, query); };
  const BlobReply reply = co_await run_blocking(std::move(job));
  http::HttpResponse response = http::json_object_response([&](json_fields::JsonObject& obj) {
    json_fields::write_str_field(obj, "path", query.path);
    if (reply.ref) json_fields::write_str_field(obj, "ref", *reply.ref);
    json_fields::write_str_field(obj, "content", reply.content);
    if (auto lang = index::language_for_path(query.path)) {
      json_fields::write_str_field(obj, "lang", *lang);
    }
  });
  response.set(boost::beast::http::field::cache_control, reply.immutable ? kImmutable : "no-store");
  co_return response;
}

void blob_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api(boost::beast::http::verb::get, "/r/{slug}/blob", [state](http::RequestContext& ctx) {
    return get_blob(state, ctx.param("slug"), ctx.query<BlobQuery>());
  });
}

}  // namespace qm::api::diff
