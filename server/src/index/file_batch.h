#pragma once
// Where code navigation reads the files of a view (ScanSource), and the batch
// reader that fetches many of them in one call: from disk beneath a checkout
// or worktree folder, or from a commit through one git process per call
// (git/blob_batch.h).
//
// The reader never fails: each entry is the file's text or absent (outside the
// folder, not a regular file, missing at the commit, over the limit, binary,
// a name git's batch input cannot carry, git not started, killed or cancelled).
// Runs on the calling thread (a request's blocking job, under its CancelFlag);
// any number of calls at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "git/location.h"

namespace qm::index::tags {

struct ScanSource {
  // A checkout's or worktree's folder; paths are read beneath it.
  struct Disk {
    std::filesystem::path root;
  };
  // A commit; git runs at `location` (the checkout's, made by the location
  // rules, so a copied checkout cannot point git at another repository).
  struct Revision {
    git::RepoLocation location;
    std::string commit;
    // The commit's blob ids by path (with_blob_ids); when present, files are
    // asked of git by id, sparing it a walk of the tree for every name.
    std::shared_ptr<const std::unordered_map<std::string, std::string>> blob_ids;
  };
  std::variant<Disk, Revision> where;

  static ScanSource disk(std::filesystem::path root) { return {Disk{std::move(root)}}; }
  static ScanSource revision(git::RepoLocation location, std::string commit) {
    return {Revision{std::move(location), std::move(commit), nullptr}};
  }
};

// A commit's source with its blob ids listed once (one git run), for a reader
// that will ask for many of its files; a disk source, or a listing git refuses,
// gives the source back as it was, read by name.
ScanSource with_blob_ids(ScanSource source);

// One entry per path, in order: the text (invalid UTF-8 as U+FFFD) or absent.
std::vector<std::optional<std::string>> read_blobs_batch(const ScanSource& source,
                                                         std::span<const std::string> paths,
                                                         std::uint64_t max_read_bytes);

// The same, stopping once the contents kept reach `byte_budget`: the entries
// read so far come back (at least one), and the caller asks again for the rest.
std::vector<std::optional<std::string>> read_blobs_within(const ScanSource& source,
                                                          std::span<const std::string> paths,
                                                          std::uint64_t max_read_bytes,
                                                          std::uint64_t byte_budget);

}  // namespace qm::index::tags
