#pragma once
// GET /api/r/{slug}/definition and /references ?name=...[&origin_path=...
// &kind=...&key=...&branch=...]: the best definition of a name, or every tag
// of it, among the files of the working tree (no kind, blank or "disk") or of
// a view, ranked by how surely each belongs to what the reader looks at.
//
// The index orders the candidate files and never fails a request; the view's
// own failures (a view that does not resolve, an unknown worktree, a git
// operation in a worktree, a busy index database) are the reply. The scan is
// bounded: 60 files, and once more with 2000 when that was cut short and found
// nothing better than an unresolved hit. Nothing is stored; no event is sent.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "index/symbol_search.h"

namespace qm::api::tree {

struct SymbolQuery {
  std::string name;
  std::optional<std::string> origin_path;
  std::optional<std::string> kind;
  std::optional<std::string> key;
  std::optional<std::string> branch;
  static SymbolQuery from_query(http::QueryReader& q) {
    SymbolQuery out;
    out.name = q.required_str("name");
    out.origin_path = q.optional_name("origin_path", http::NameKind::FilePath);
    out.kind = q.optional_str("kind");
    out.key = q.optional_name("key", http::NameKind::ViewKey);
    out.branch = q.optional_name("branch", http::NameKind::Branch);
    return out;
  }
};

// The first scan's file limit and the widened one's.
inline constexpr std::size_t kFirstScanFiles = 60;
inline constexpr std::size_t kWideScanFiles = 2000;

// The blocking jobs.
index::tags::DefinitionResult definition_job(const state::AppState& state,
                                             const state::RepoState& repo, const SymbolQuery& query,
                                             std::uint64_t max_read_bytes);
index::tags::ReferencesResult references_job(const state::AppState& state,
                                             const state::RepoState& repo, const SymbolQuery& query,
                                             std::uint64_t max_read_bytes);

// "same_file", "resolved" or "unresolved" as a JSON string.
void write_confidence(std::string& out, index::tags::Confidence confidence);
// {"path", "tag", "snippet", "lang" (string or null), "confidence"}, in this order.
void write_symbol_hit(std::string& out, const index::tags::SymbolHit& hit);

boost::asio::awaitable<http::HttpResponse> definition(std::shared_ptr<state::AppState> state,
                                                std::string slug, SymbolQuery query);
boost::asio::awaitable<http::HttpResponse> references(std::shared_ptr<state::AppState> state,
                                                std::string slug, SymbolQuery query);

void symbol_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::tree
