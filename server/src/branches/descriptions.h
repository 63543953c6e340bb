#pragma once
// Branch descriptions: why a branch exists, written mostly by agents when they
// start it. One row of branch_description per branch name (it need not exist
// in git); every write also raises the branch's activity, in the same
// transaction, so the branch rises in the panel.
//
// Jobs run on the blocking pool; storage errors are thrown unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "events/events.h"
#include "store/main_db.h"
#include "store/rows.h"

namespace qm::branches {

std::optional<store::BranchDescription> get_branch_description_job(const store::MainDb& db,
                                                                std::int64_t repo_id,
                                                                const std::string& branch);

// Sets the description to `body` trimmed (author as given, "agent" when
// absent) or clears it when `body` is absent or blank, and touches the
// branch's activity at now, in one deferred transaction; a failure there
// changes neither and announces nothing. After the commit it announces
// "branch_activity_changed" (with "described" true after a set, false after a
// clear) and gives the row as read back.
std::optional<store::BranchDescription> set_branch_description_job(
    const store::MainDb& db, const events::Sender& sender, const std::string& slug,
    std::int64_t repo_id, const std::string& branch, const std::optional<std::string>& body,
    const std::optional<std::string>& author);

}  // namespace qm::branches
