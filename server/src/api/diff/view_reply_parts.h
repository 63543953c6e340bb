#pragma once
// The parts of a view's diff reply that its two-commit diff alone decides:
// the file entries with the added folders and the file count, and the commit
// list. They are most of a long branch's reply, so they are written once per
// cached diff and copied into each reply as they stand, while what a request
// decides (the view, ids, comparison details) is written afresh.
//
// Kept beside the cached diff for as long as it lives, and counted against the
// diff cache's budget with it. Thread-safe.
#include <memory>
#include <string>
#include <string_view>

#include "state/repo_state.h"

namespace qm::api::diff {

struct ReplyParts {
  // Each a run of fields, every one led by ",", so it continues an object
  // that already has its first field.
  std::string files;    // "files", then "added_folders" when there are any, then "file_count"
  std::string commits;  // "commits" when there are any; empty otherwise
};

// The parts of the diff of base..head, `value` being what the diff cache gave
// for that pair. A value cut by the time limit is not kept, so neither are its parts.
std::shared_ptr<const ReplyParts> range_reply_parts(const state::RepoState& repo,
                                                    std::string_view base, std::string_view head,
                                                    const std::shared_ptr<const git::RangeDiff>& value);

}  // namespace qm::api::diff
