#pragma once
// The mirror of one repository of an SSH source: validate its path on the host,
// copy it into a fresh folder (rsync, hard-linking unchanged files from the
// current copy; a tar stream when the host has no rsync), clean the copy for
// local git, and swap it in for the current copy with two renames inside the
// source's cache folder, so readers see the old copy or the new one, never a
// half-written one.
//
// Before copying, rsync on the host lists the repository (names, modes, sizes
// and times of every entry); the listing is kept in the new copy's ".git". A
// later sync whose listing is the same keeps the installed copy as it is: no
// copy, no hard links, no swap. That is rsync's own test of a file (size and
// time), applied to the whole repository at once. A host without rsync is
// copied with tar every time.
//
// Blocking: runs on the caller's blocking job, whose CancelFlag stops the
// running ssh, rsync or tar. At worst about an hour: 60 s of validation, 1800 s
// of rsync, then 1800 s of tar. Two syncs of one checkout path take turns
// (sync_lock.h); different repositories sync in parallel.
//
// Left behind after a failure (inside the source folder, never cleaned by the
// server): an empty ".sync-{run}" when the validating ssh could not finish; a
// complete ".sync-{run}" when the cache parent could not be made or the install
// rename failed; a ".backup-{run}" when its removal failed.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "remote/outcome.h"
#include "store/rows.h"

namespace qm::remote {

// The remote shell text of the validation step; {root} and {repo} are replaced
// by shell-quoted words. Prints the repository's physical path when it lies
// inside the root's and has a ".git" folder; exits 42 with "repository escapes
// configured source root" when it lies outside.
extern const std::string_view REMOTE_VALIDATE_SCRIPT;

// The local file steps after the copy, named for fault injection in tests.
enum class LocalStep { create_parent, rotate, install, remove_backup };

struct SyncOptions {
  // Consulted just before each LocalStep; an error makes that step fail with
  // it, as if the file system had refused. Tests only.
  std::function<std::error_code(LocalStep)> fault;
};

// Brings the copy of `rel_path` of `source` up to date and gives its checkout
// path (remote_cache_root/"source-{id}"/rel_path), or the SourceFailure to store.
Outcome<std::filesystem::path> sync_repository(const Config& config, const store::Source& source,
                                               std::string_view rel_path,
                                               const SyncOptions& options = {});

}  // namespace qm::remote
