/*
 * Serves a file's tags in two stages. The handler `tags` finds the repository and starts
 * `tags_job` on the blocking pool; that job gets the text through `file_text` and passes it to the
 * tag extractor. `file_text` reads from the repository's own checkout, from a commit's blob or
 * from a view's worktree. Missing text ends as an empty list, while exceptions from view
 * resolution or git pass through the job to the caller.
 */
#include "api/tree/tree_tags.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "base/whitespace.h"
#include "git/blobs.h"
#include "git/files.h"
#include "git/location.h"
#include "git/operations.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "index/language_for_path.h"
#include "repos/paths.h"
#include "views/resolve.h"
#include "views/view_ref.h"

namespace qm::api::tree {

namespace {

// `worktree` is empty when a blob is read by commit and is the view's key when files are read from
// that view's worktree.
git::RepoLocation location_of(const state::RepoState& repo, const Config& config,
                              const std::string& worktree) {
  auto to_local = [&config](const std::filesystem::path& p) {
    return qm::repos::to_local_path(config, p);
  };
  const std::filesystem::path source_root = qm::repos::local_path(config, repo.source_id, "");
  return git::repo_location(to_local, repo.path, source_root, worktree, config.remote_cache_root);
}

// The file's text as the request names it; nothing when it is not text.
std::optional<std::string> file_text(const state::AppState& state, const state::RepoState& repo,
                                     const TagsQuery& query) {
  const Config& config = *state.config;
  const std::uint64_t limit = config.max_file_bytes;
  const std::string kind =
      query.kind ? std::string(base::trim_unicode_whitespace(*query.kind)) : std::string();
  // Trimming comes first, so " disk " counts as "disk" and a blank kind as none. This path returns
  // before the database pool is used.
  if (kind.empty() || kind == "disk") return git::read_disk_text(repo.path, query.path, limit);

  const views::ViewRef ref = views::view_ref_from_query(kind, query.key, query.branch);
  const views::ResolvedView view = views::resolve_view(repo, ref, *state.db.pool);
  // A view with a head is read at that commit; one without is read from its work tree on disk.
  if (view.head) {
    // A path git cannot read at the commit throws GitError: the reply.
    return git::read_blob(location_of(repo, config, ""), *view.head, query.path, limit);
  }
  const git::RepoLocation location = location_of(repo, config, view.key);
  // This check must precede the read, or text from a half-finished git operation could be
  // returned.
  git::refuse_during_operation(location);
  return git::read_disk_text(location.work_tree, query.path, limit);
}

}  // namespace

void write_tag(std::string& out, const index::tags::Tag& tag) {
  json_fields::JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "name", tag.name);
  json_fields::write_str_field(obj, "kind", tag.kind);
  json_fields::write_bool_field(obj, "is_definition", tag.is_definition);
  json_fields::write_u32_field(obj, "start_line", tag.start_line);
  json_fields::write_u32_field(obj, "end_line", tag.end_line);
  json_fields::write_u32_field(obj, "start_col", tag.start_col);
  json_fields::write_u32_field(obj, "end_col", tag.end_col);
  json_fields::end_object(obj);
}

std::vector<index::tags::Tag> tags_job(const state::AppState& state, const state::RepoState& repo,
                                       const TagsQuery& query) {
  const std::optional<std::string> text = file_text(state, repo, query);
  if (!text) return {};
  std::optional<std::vector<index::tags::Tag>> tags = index::tags::extract_tags(query.path, *text);
  // A file with text but no extractor result gives the same empty list as a file without text.
  return tags ? std::move(*tags) : std::vector<index::tags::Tag>{};
}

boost::asio::awaitable<http::HttpResponse> tags(std::shared_ptr<state::AppState> state, std::string slug,
                                          TagsQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // Worked out before the next line moves `query` away, because `query.path` can't be relied on
  // afterwards.
  const std::optional<std::string_view> lang = index::language_for_path(query.path);
  // The job holds its own shared pointers, so state and repository stay alive while it runs.
  auto job = [state, repo, query = std::move(query)] { return tags_job(*state, *repo, query); };
  const std::vector<index::tags::Tag> found = co_await run_blocking(std::move(job));
  co_return http::json_object_response([&found, &lang](json_fields::JsonObject& obj) {
    json_fields::write_array_field(obj, "tags", found, write_tag);
    json_fields::write_lang_field(obj, lang);
  });
}

void tags_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api(boost::beast::http::verb::get, "/r/{slug}/tags", [state](http::RequestContext& ctx) {
    return tags(state, ctx.param("slug"), ctx.query<TagsQuery>());
  });
}

}  // namespace qm::api::tree
