#pragma once
// What every comment and review route shares: the repository of the slug,
// taken from the state's map only (no database, no look at the checkout, so
// comments of an unavailable repository stay readable and writable), and the
// one shape of their database work: a blocking job on one pooled connection
// of the main database (api/db_jobs.h).
#include <memory>
#include <string>

#include "api/db_jobs.h"
#include "state/app_state.h"
#include "state/repo_state.h"

namespace qm::api::reviews {

// 404 "no such repo '{slug}'" when the map has no such slug.
std::shared_ptr<state::RepoState> repo_by_slug(const state::AppState& state, const std::string& slug);

}  // namespace qm::api::reviews
