#pragma once
// Branch sections: the user's own grouping of a repository's local branches
// into named sections and the one archive section, kept in the main database
// (branch_section, branch_section_member, branch_section_import and
// repo.section_revision) and shared by every page.
//
// Every change runs in one "BEGIN IMMEDIATE" transaction that checks and
// raises the repository's revision, so a page that edits from an outdated
// state is refused (Conflict) instead of overwriting what another page did,
// and the memberships an edit replaced can be restored exactly. The refs are
// read before the transaction: a branch made in git meanwhile counts as
// missing for that change.
//
// Jobs run on the blocking pool. Refusals are thrown as ApiError, storage
// failures as SqliteError (the caller maps them), a refs failure as GitError.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/repo_state.h"
#include "events/sections_state.h"
#include "sqlite/connection.h"
#include "store/main_db.h"

namespace qm::branches {

using events::BranchSection;
using events::SectionsState;

inline constexpr std::size_t kMaxSectionBranches = 1000;
inline constexpr std::size_t kMaxImportClientIdBytes = 128;
inline constexpr std::size_t kMaxSectionNameChars = 80;

// The state as stored, read on `conn` inside the caller's transaction so its
// three reads share one snapshot. A missing repo row is an internal error.
SectionsState read_sections_state(sqlite::Connection& conn, std::int64_t repo_id);

// The name trimmed of Unicode white space; BadRequest when it is empty, longer
// than 80 characters or holds a control character, or names a built-in section
// ("unsectioned", "archived", ASCII case ignored).
std::string validate_section_name(std::string_view name);

// The custom section `id` of `sections`; NotFound "section no longer exists",
// or BadRequest for the archive section.
const BranchSection& find_custom_section(const std::vector<BranchSection>& sections,
                                         std::string_view id);

// The four edits. Section ids and targets compare byte for byte; none is
// "unsectioned".
struct MoveBranches {
  std::vector<std::string> branches;  // as sent, duplicates included
  std::optional<std::string> section;
  std::optional<std::string> name;  // a section of that name, made when missing
};
struct RenameSection {
  std::string id;
  std::string name;
};
struct DissolveSection {
  std::string id;
};
struct RestoreMemberships {
  std::map<std::string, std::optional<std::string>> memberships;
};
struct SectionEdit {
  std::int64_t revision = 0;  // the revision the page last saw
  std::variant<MoveBranches, RenameSection, DissolveSection, RestoreMemberships> op;
};

struct EditOutcome {
  SectionsState state;
  // Each local branch whose membership the edit changed -> its section before
  // (none: unsectioned). Restoring it undoes the edit's moves.
  std::map<std::string, std::optional<std::string>> previous;
};

// The repository fields the jobs need, copied so a job owns what it touches.
struct SectionsRepo {
  std::int64_t id = 0;
  std::filesystem::path checkout;
  std::string default_branch;

  static SectionsRepo of(const state::RepoState& repo) {
    return {repo.id, repo.path, repo.default_branch()};
  }
};

SectionsState get_sections_job(const store::MainDb& db, std::int64_t repo_id);

// Applies one edit and raises the revision by exactly one; a failure leaves
// nothing of it behind (a section it made included).
EditOutcome apply_section_edit_job(const store::MainDb& db, const SectionsRepo& repo,
                                   const SectionEdit& edit);

// Takes over the archive marks a browser kept before sections were stored: once
// per browser (`client_id`, 1 to 128 bytes, else BadRequest "invalid legacy
// archive import") and repository, each listed local branch that was never
// organised goes into the archive section ("main" and the default branch
// never). The revision rises only when a branch was added.
SectionsState import_legacy_archive_job(const store::MainDb& db, const SectionsRepo& repo,
                                        const std::string& client_id,
                                        const std::vector<std::string>& branches);

}  // namespace qm::branches
