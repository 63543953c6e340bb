#pragma once
// The local copies of an SSH source's repositories: which repositories a
// refresh copies, and the copy of one. Both run on a blocking job
// (run_blocking); the copy runs under that job's CancelFlag, so an abandoned
// request stops its ssh, rsync or tar.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "remote/outcome.h"
#include "store/main_db.h"
#include "store/rows.h"

namespace qm::api::sources {

// The source's watched repositories (active), oldest first, ties by display
// name ignoring case (store::repos_of_source).
std::vector<store::Repo> active_repos_job(const store::MainDb& db, std::int64_t source_id);

// remote::sync_repository with the server's configuration: the checkout path,
// or the SourceFailure for the caller to store.
remote::Outcome<std::filesystem::path> sync_repo_job(const state::AppState& state,
                                                     const store::Source& source,
                                                     const std::string& rel_path);

}  // namespace qm::api::sources
