/*
 * Finds where a name is defined and where it is used, in the working tree or in another view. Both
 * jobs first build the candidate files together with the source to read them from, then scan a
 * limited number of them, and scan again with a wider limit if the first answer is cut short and
 * too weak. The handlers run these jobs off the coroutine's thread and turn the hits into JSON
 * through a shared writer.
 */
#include "api/tree/tree_symbols.h"

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "api/tree/tree_tags.h"
#include "git/location.h"
#include "http/json_fields.h"
#include "http/json_text.h"
#include "http/responses.h"
#include "index/fts_candidates.h"
#include "index/search_index.h"
#include "repos/paths.h"
#include "views/view_file_list.h"

namespace qm::api::tree {

namespace {

using index::tags::Confidence;

// What a scan needs, kept together so that the narrow and the wide scan see the same files in the
// same order.
struct Candidates {
  index::tags::ScanSource source;
  std::vector<std::string> paths;
  // For the working tree as the index lists it: the files the index's text
  // shows cannot hold the name, so the scan need not read them.
  std::optional<index::tags::IndexedAbsence> absent;

  // Points into this object, so it is valid only as long as the Candidates lives; null means that
  // no file can be skipped.
  const index::tags::IndexedAbsence* absent_files() const { return absent ? &*absent : nullptr; }
};

// The view's files, best index matches first, and where to read them.
Candidates candidates_for(const state::AppState& state, const state::RepoState& repo,
                          const SymbolQuery& query) {
  views::ViewFiles files =
      views::view_file_list(state, repo, query.kind, query.key, query.branch);
  Candidates out;
  // A view with a head commit is read from git at that commit, one without from the files on disk
  // under its root.
  if (files.head) {
    const Config& config = *state.config;
    auto to_local = [&config](const std::filesystem::path& p) {
      return qm::repos::to_local_path(config, p);
    };
    // The location rules keep a copied checkout's ".git" file from naming
    // another repository.
    out.source = index::tags::ScanSource::revision(
        git::location_for_checkout(to_local, files.root, config.remote_cache_root),
        std::move(*files.head));
  } else {
    out.source = index::tags::ScanSource::disk(std::move(files.root));
  }
  // The move above empties the commit's text but leaves the optional engaged, so files.head still
  // tells the two cases apart. The kind is tested as well because another view can also be read
  // from disk, and its files are not those the index describes.
  const bool working_tree = !files.head && index::search::is_working_tree_kind(query.kind);
  index::NameCandidates named =
      index::name_candidates(state, repo.id, query.name, std::move(files.paths), working_tree);
  out.paths = std::move(named.paths);
  out.absent = std::move(named.absent);
  return out;
}

}  // namespace

index::tags::DefinitionResult definition_job(const state::AppState& state,
                                             const state::RepoState& repo, const SymbolQuery& query,
                                             std::uint64_t max_read_bytes) {
  const Candidates c = candidates_for(state, repo, query);
  index::tags::DefinitionResult result = index::tags::find_definitions(
      c.paths, c.source, query.name, max_read_bytes, kFirstScanFiles, query.origin_path,
      c.absent_files());
  // The wider scan is worth its cost only if files were left out and the first scan found nothing
  // or just an unresolved match. An untruncated result is final, and so is a better match from a
  // truncated one. The second scan starts from the beginning and replaces the first result.
  if (result.truncated &&
      (!result.definition || result.definition->confidence == Confidence::Unresolved)) {
    result = index::tags::find_definitions(c.paths, c.source, query.name, max_read_bytes,
                                           kWideScanFiles, query.origin_path, c.absent_files());
  }
  return result;
}

index::tags::ReferencesResult references_job(const state::AppState& state,
                                             const state::RepoState& repo, const SymbolQuery& query,
                                             std::uint64_t max_read_bytes) {
  const Candidates c = candidates_for(state, repo, query);
  index::tags::ReferencesResult result = index::tags::find_references(
      c.paths, c.source, query.name, max_read_bytes, kFirstScanFiles, query.origin_path,
      c.absent_files());
  // False for an empty list too, so a truncated scan without any reference is widened. With 40
  // hits that are all unresolved the scan is repeated; a single better one among them is enough to
  // keep the first result, although it is truncated.
  const bool tied = std::any_of(result.references.begin(), result.references.end(),
                                [](const index::tags::SymbolHit& h) {
                                  return h.confidence != Confidence::Unresolved;
                                });
  if (result.truncated && !tied) {
    result = index::tags::find_references(c.paths, c.source, query.name, max_read_bytes,
                                          kWideScanFiles, query.origin_path, c.absent_files());
  }
  return result;
}

// Writes a bare string value without a key, so inside an object the caller has to write the key
// first.
void write_confidence(std::string& out, Confidence confidence) {
  json_fields::write_escaped_str(out, index::tags::confidence_text(confidence));
}

void write_symbol_hit(std::string& out, const index::tags::SymbolHit& hit) {
  json_fields::JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "path", hit.path);
  json_fields::write_key(obj, "tag");
  // The tag appends its own value to the same string, directly behind the key just written.
  write_tag(out, hit.tag);
  json_fields::write_str_field(obj, "snippet", hit.snippet);
  // Passes on a view of the hit's own text when there is a language, so the hit has to outlive
  // this call.
  json_fields::write_lang_field(obj, hit.lang ? std::optional<std::string_view>(*hit.lang)
                                              : std::nullopt);
  json_fields::write_key(obj, "confidence");
  write_confidence(out, hit.confidence);
  json_fields::end_object(obj);
}

boost::asio::awaitable<http::HttpResponse> definition(std::shared_ptr<state::AppState> state,
                                                std::string slug, SymbolQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  const std::uint64_t limit = state->config->max_file_bytes;
  // Holding both shared pointers keeps the state and the repository alive while the job runs, as
  // definition_job takes plain references.
  auto job = [state, repo, query = std::move(query), limit] {
    return definition_job(*state, *repo, query, limit);
  };
  const index::tags::DefinitionResult result = co_await run_blocking(std::move(job));
  co_return http::json_object_response([&result](json_fields::JsonObject& obj) {
    // The key is present either way: a name that was not found gives null, not a missing entry.
    // Together with truncated a client can tell "not there" from "not found in the files scanned".
    if (result.definition) {
      json_fields::write_key(obj, "definition");
      write_symbol_hit(obj.out, *result.definition);
    } else {
      json_fields::write_null_field(obj, "definition");
    }
    json_fields::write_bool_field(obj, "truncated", result.truncated);
  });
}

boost::asio::awaitable<http::HttpResponse> references(std::shared_ptr<state::AppState> state,
                                                std::string slug, SymbolQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  const std::uint64_t limit = state->config->max_file_bytes;
  auto job = [state, repo, query = std::move(query), limit] {
    return references_job(*state, *repo, query, limit);
  };
  const index::tags::ReferencesResult result = co_await run_blocking(std::move(job));
  co_return http::json_object_response([&result](json_fields::JsonObject& obj) {
    // No references gives an empty array, unlike the null of a missing definition.
    json_fields::write_array_field(obj, "references", result.references, write_symbol_hit);
    json_fields::write_bool_field(obj, "truncated", result.truncated);
  });
}

// Both routes take the same query type, so a client can ask either question with the same
// parameters.
void symbol_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api(boost::beast::http::verb::get, "/r/{slug}/definition", [state](http::RequestContext& ctx) {
    return definition(state, ctx.param("slug"), ctx.query<SymbolQuery>());
  });
  router.api(boost::beast::http::verb::get, "/r/{slug}/references", [state](http::RequestContext& ctx) {
    return references(state, ctx.param("slug"), ctx.query<SymbolQuery>());
  });
}

}  // namespace qm::api::tree
