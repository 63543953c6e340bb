#pragma once
// The source rows and folders that the source endpoints make and remove.
//
// Jobs (`*_job`) run on a blocking job (run_blocking) and take their own pooled
// connection; storage failures pass through as thrown and become the busy or
// internal reply through run_blocking's error mapping.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "store/main_db.h"
#include "store/rows.h"

namespace qm::api::sources {

// A new ssh source: status unknown, stale, never reached, no error. Gives the
// row as read back.
store::Source insert_source_job(const store::MainDb& db, const std::string& label,
                             const std::string& ssh_host, const std::string& root);

// Deletes the source and its unwatched repository rows (with all that hangs
// off them) in one "BEGIN IMMEDIATE" transaction, so an add cannot make one of
// them watched between the check and the delete. Gives the ids of the
// repository rows deleted. 404 "no such source"; 409 "stop watching every
// repository from this source before deleting it" while one is watched.
std::vector<std::int64_t> delete_source_job(const store::MainDb& db, std::int64_t id);

// The rel paths of the source's watched repositories.
std::set<std::string> watched_paths_job(const store::MainDb& db, std::int64_t source_id);

// The repository row with `id`, when there is one.
std::optional<store::Repo> repo_by_id_job(const store::MainDb& db, std::int64_t id);

// Removes the source's cache folder (`source-{id}`) with everything in it; a
// symbolic link there is removed itself, never followed. Nothing when done or
// when there was nothing; else the error's text.
std::optional<std::string> remove_source_folder_job(const Config& config, std::int64_t source_id);

}  // namespace qm::api::sources
