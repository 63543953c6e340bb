#pragma once
// One lock per checkout path, so two syncs of one repository (two refreshes,
// or a refresh and an add) never rotate the same folders at once; syncs of
// different repositories run in parallel. Process-wide, thread-safe.
#include <filesystem>
#include <memory>
#include <mutex>

namespace qm::remote {

// The lock of `checkout`, made on first use and kept for the life of the
// process: a table that forgot entries could hand two syncs two locks.
std::shared_ptr<std::mutex> sync_lock_for(const std::filesystem::path& checkout);

}  // namespace qm::remote
