/*
 * Keeps the sections that group a repository's branches, and who belongs to which. An edit runs in
 * one transaction: it compares revisions, works out a target section for each branch concerned,
 * checks those targets, writes the memberships and raises the revision. The revision is the shared
 * guard against stale edits, so code that changes sections or memberships has to raise it in the
 * same transaction. The legacy import skips the revision check and instead takes effect once per
 * client id.
 */
#include "branches/sections.h"

#include <set>
#include <utility>

#include "base/api_error.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "base/whitespace.h"
#include "git/refs.h"
#include "sqlite/transaction.h"

namespace qm::branches {

namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// The repository's local branch names, read straight from its git directory.
std::set<std::string, std::less<>> local_branches(const std::filesystem::path& checkout) {
  const git::RefsSnapshot refs = git::read_refs(git::RepoLocation{checkout, std::nullopt});
  std::set<std::string, std::less<>> out;
  for (const auto& [name, id] : refs.refs) {
    // "refs/heads/fix/a" becomes "fix/a"; tags and remote-tracking refs are left out.
    if (name.starts_with(kHeadsPrefix)) out.insert(name.substr(kHeadsPrefix.size()));
  }
  return out;
}

// Covers U+0000 to U+001F, and U+007F to U+009F.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

void raise_revision(sqlite::Connection& conn, std::int64_t repo_id) {
  conn.execute("UPDATE repo SET section_revision = section_revision + 1 WHERE id = ?1", repo_id);
}

// The edit's target for each branch it touches (none: unsectioned). May write
// (a rename, a new section) inside the caller's transaction.
std::map<std::string, std::optional<std::string>> targets_of(sqlite::Connection& conn,
                                                             std::int64_t repo_id,
                                                             const SectionsState& current,
                                                             const SectionEdit& edit) {
  std::map<std::string, std::optional<std::string>> targets;
  // A rename leaves the targets empty, so no membership is written, though the caller still raises
  // the revision.
  if (const auto* rename = std::get_if<RenameSection>(&edit.op)) {
    const BranchSection& section = find_custom_section(current.sections, rename->id);
    const std::string name = validate_section_name(rename->name);
    for (const auto& other : current.sections) {
      // The section itself is skipped, so changing only the case, as from "Docs" to "docs", is
      // allowed.
      if (other.id != section.id && base::ascii_equal_ignoring_case(other.name, name))
        throw ApiError::conflict("a section with that name already exists");
    }
    conn.execute("UPDATE branch_section SET name = ?3 WHERE repo_id = ?1 AND id = ?2", repo_id,
                 section.id, name);
  } else if (const auto* dissolve = std::get_if<DissolveSection>(&edit.op)) {
    const BranchSection& section = find_custom_section(current.sections, dissolve->id);
    for (const auto& [branch, section_id] : current.memberships) {
      if (section_id == section.id) targets.emplace(branch, std::nullopt);
    }
  } else if (const auto* restore = std::get_if<RestoreMemberships>(&edit.op)) {
    if (restore->memberships.empty() || restore->memberships.size() > kMaxSectionBranches)
      throw ApiError::bad_request("restore between 1 and 1000 branches");
    targets = restore->memberships;
  } else {
    const auto& move = std::get<MoveBranches>(edit.op);
    if (move.branches.empty() || move.branches.size() > kMaxSectionBranches)
      throw ApiError::bad_request("select between 1 and 1000 branches");
    if (move.section && move.name)
      throw ApiError::bad_request("choose an existing section or a new name, not both");
    // With neither a section nor a name the target stays empty, and the branches become
    // unsectioned.
    std::optional<std::string> target = move.section;
    if (move.name) {
      const std::string name = validate_section_name(*move.name);
      // A new name that matches an existing section, ignoring ASCII case, moves the branches there
      // instead of making a second one.
      for (const auto& section : current.sections) {
        if (base::ascii_equal_ignoring_case(section.name, name)) {
          target = section.id;
          break;
        }
      }
      if (!target) {
        // One past the highest position in use: sections at 1 and 4 put the new one at 5, and
        // without sections it gets 1.
        std::int64_t position = 1;
        for (const auto& section : current.sections)
          position = std::max(position, section.position + 1);
        target = base::new_uuid_v4();
        conn.execute(
            "INSERT INTO branch_section(repo_id, id, name, kind, position)\n"
            "VALUES (?1, ?2, ?3, 'custom', ?4)",
            repo_id, *target, name, position);
      }
    }
    // A branch listed twice keeps its first entry, which has the same target anyway.
    for (const auto& branch : move.branches) targets.emplace(branch, target);
  }
  return targets;
}

// Runs after targets_of, which may already have inserted a section. A refusal here throws before
// the caller's commit, so that section is not kept.
void check_targets(sqlite::Connection& conn, std::int64_t repo_id, const SectionsRepo& repo,
                   const std::set<std::string, std::less<>>& local,
                   const std::map<std::string, std::optional<std::string>>& targets,
                   bool dissolving) {
  std::set<std::string, std::less<>> known_sections;
  for (const auto& [branch, target] : targets) {
    // Dissolving may touch members whose branch is gone from git; refusing those would let one
    // stale row block the edit.
    if (!dissolving && !local.contains(branch))
      throw ApiError::bad_request("branch \"" + branch + "\" no longer exists");
    // Leaving a section hides nothing, so the checks below apply only to branches that enter one.
    if (!target) continue;
    if (branch == "main" || branch == repo.default_branch)
      throw ApiError::bad_request("\"" + branch + "\" must stay visible");
    if (known_sections.contains(*target)) continue;
    // Asks the database and not the state read earlier, because targets_of may have added the
    // section since. Each section is looked up once, so 1000 branches moving together cost one
    // query.
    const bool exists =
        conn.query_int64(
                "SELECT EXISTS(SELECT 1 FROM branch_section WHERE repo_id = ?1 AND id = ?2)",
                repo_id, *target)
            .value_or(0) != 0;
    if (!exists) throw ApiError::not_found("destination section no longer exists");
    known_sections.insert(*target);
  }
}

}  // namespace

SectionsState read_sections_state(sqlite::Connection& conn, std::int64_t repo_id) {
  SectionsState state;
  const auto revision =
      conn.query_int64("SELECT section_revision FROM repo WHERE id = ?1", repo_id);
  if (!revision) throw ApiError::internal("no repo row " + std::to_string(repo_id));
  state.revision = *revision;
  {
    // The comparison yields 0 or 1, which sorts the archive behind the other sections whatever its
    // position.
    auto st = conn.prepare(
        "SELECT id, name, kind, position FROM branch_section WHERE repo_id = ?1\n"
        "      ORDER BY kind = 'archive', position, id");
    st.bind_all(repo_id);
    while (st.step())
      state.sections.push_back(BranchSection{st.text(0), st.text(1), st.text(2), st.int64(3)});
  }
  {
    // A row with a null section means unsectioned, and such a branch is simply absent from the
    // memberships.
    auto st = conn.prepare(
        "SELECT branch, section_id FROM branch_section_member WHERE repo_id = ?1 AND section_id "
        "IS NOT NULL");
    st.bind_all(repo_id);
    while (st.step()) state.memberships.emplace(st.text(0), st.text(1));
  }
  return state;
}

std::string validate_section_name(std::string_view name) {
  const std::string_view trimmed = base::trim_unicode_whitespace(name);
  static const std::string kBadName =
      "section names must be 1-80 characters without control characters";
  std::size_t chars = 0;
  // Counts characters, not bytes, so "é" counts as one although it takes two bytes.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const base::Utf8Step step = base::decode_utf8(trimmed, pos);
    if (is_control(step.code_point)) throw ApiError::bad_request(kBadName);
    pos += step.length;
    ++chars;
  }
  if (chars == 0 || chars > kMaxSectionNameChars) throw ApiError::bad_request(kBadName);
  if (base::ascii_equal_ignoring_case(trimmed, "unsectioned") ||
      base::ascii_equal_ignoring_case(trimmed, "archived"))
    throw ApiError::bad_request("that name is reserved for a built-in section");
  return std::string(trimmed);
}

// The result refers into `sections`, so the vector must outlive it and stay unchanged meanwhile.
const BranchSection& find_custom_section(const std::vector<BranchSection>& sections,
                                         std::string_view id) {
  for (const auto& section : sections) {
    if (section.id != id) continue;
    if (section.kind == "custom") return section;
    throw ApiError::bad_request("the Archive section cannot be renamed or dissolved");
  }
  throw ApiError::not_found("section no longer exists");
}

SectionsState get_sections_job(const store::MainDb& db, std::int64_t repo_id) {
  auto conn = db.conn();
  // One transaction around the reads makes them see the same snapshot, so the revision belongs to
  // the sections and memberships returned with it.
  sqlite::Transaction tx(*conn, sqlite::Transaction::Kind::Deferred);
  SectionsState state = read_sections_state(*conn, repo_id);
  tx.commit();
  return state;
}

EditOutcome apply_section_edit_job(const store::MainDb& db, const SectionsRepo& repo,
                                   const SectionEdit& edit) {
  // Read before the connection is taken, so that walking the refs does not lengthen the
  // transaction.
  const auto local = local_branches(repo.checkout);
  auto conn = db.conn();
  sqlite::Transaction tx(*conn);
  const SectionsState current = read_sections_state(*conn, repo.id);
  // If two tabs both hold revision 7, the first edit raises it to 8 and the second is refused.
  // Comparing inside the transaction ties the check to the state being edited.
  if (edit.revision != current.revision)
    throw ApiError::conflict("sections changed in another tab; review the updated list and retry");

  const auto targets = targets_of(*conn, repo.id, current, edit);
  check_targets(*conn, repo.id, repo, local, targets,
                std::holds_alternative<DissolveSection>(edit.op));

  EditOutcome outcome;
  auto st = conn->prepare(
      "INSERT INTO branch_section_member(repo_id, branch, section_id) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT(repo_id, branch) DO UPDATE SET section_id = excluded.section_id");
  for (const auto& [branch, target] : targets) {
    const auto prior_it = current.memberships.find(branch);
    std::optional<std::string> prior;
    if (prior_it != current.memberships.end()) prior = prior_it->second;
    // Records only real changes, and only for branches that still exist: check_targets would
    // refuse a RestoreMemberships that names a missing one.
    if (prior != target && local.contains(branch)) outcome.previous.emplace(branch, prior);
    st.reset();
    // An empty target is stored as a null section and the row stays. That row makes a later legacy
    // import ignore the branch, so a branch taken out of its section is not archived again.
    st.bind_all(repo.id, branch, target);
    st.run();
  }
  raise_revision(*conn, repo.id);
  // Read after the raise, so the state returned carries the revision that the next edit must
  // present.
  outcome.state = read_sections_state(*conn, repo.id);
  tx.commit();
  return outcome;
}

SectionsState import_legacy_archive_job(const store::MainDb& db, const SectionsRepo& repo,
                                        const std::string& client_id,
                                        const std::vector<std::string>& branches) {
  const auto local = local_branches(repo.checkout);
  auto conn = db.conn();
  if (client_id.empty() || client_id.size() > kMaxImportClientIdBytes)
    throw ApiError::bad_request("invalid legacy archive import");
  sqlite::Transaction tx(*conn);
  // The insert changes no row for a client id already recorded, so a repeated import adds nothing.
  // The id is recorded even when the list of branches is empty.
  const bool first_import =
      conn->execute(
          "INSERT OR IGNORE INTO branch_section_import(repo_id, client_id) VALUES (?1, ?2)",
          repo.id, client_id) > 0;
  if (first_import && !branches.empty()) {
    bool added = false;
    auto st = conn->prepare(
        "INSERT OR IGNORE INTO branch_section_member(repo_id, branch, section_id)\n"
        "VALUES (?1, ?2, 'archive')");
    for (const auto& branch : branches) {
      // Unsuitable branches are passed over here, where an edit would be refused as a whole.
      if (!local.contains(branch) || branch == "main" || branch == repo.default_branch) continue;
      st.reset();
      st.bind_all(repo.id, branch);
      // Branches that already have a row are ignored and count 0; the revision rises only if at
      // least one was added.
      if (st.run() > 0) added = true;
    }
    if (added) raise_revision(*conn, repo.id);
  }
  SectionsState state = read_sections_state(*conn, repo.id);
  tx.commit();
  return state;
}

}  // namespace qm::branches
