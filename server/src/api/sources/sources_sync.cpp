/*
 * Reads the repositories to copy and copies one per call, returning a remote failure as a value so
 * that the caller can carry on with the next repository.
 */
#include "api/sources/sources_sync.h"

#include "remote/sync_repository.h"

namespace qm::api::sources {

std::vector<store::Repo> active_repos_job(const store::MainDb& db, std::int64_t source_id) {
  auto conn = db.conn();
  return store::repos_of_source(*conn, source_id);
}

remote::Outcome<std::filesystem::path> sync_repo_job(const state::AppState& state,
                                                     const store::Source& source,
                                                     const std::string& rel_path) {
  return remote::sync_repository(*state.config, source, rel_path);
}

}  // namespace qm::api::sources
