#include "api/sources/sources_sync.h"

#include "remote/sync_repository.h"

namespace qm::api::sources {

std::vector<db::Repo> active_repos_job(const db::MainDb& db, std::int64_t source_id) {
  auto conn = db.conn();
  return db::repos_of_source(*conn, source_id);
}

remote::Outcome<std::filesystem::path> sync_repo_job(const state::AppState& state,
                                                     const db::Source& source,
                                                     const std::string& rel_path) {
  return remote::sync_repository(*state.config, source, rel_path);
}

}  // namespace qm::api::sources
