#pragma once
// The identity of a view: what part of a repository's code a page shows. The
// comment and review stores keep views in this form, so it lives here, below
// every folder that reads or writes them. Pure values and text; no git.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The wire text of each kind is view_kind_text(); the values are stored.
enum class ViewKind : std::uint8_t {
  Branch = 0,      // "branch": a branch against its comparison base
  Commit = 1,      // "commit": one commit against its first parent
  BranchPair = 2,  // "branch_pair": from one branch to another
  CommitPair = 3,  // "commit_pair": from one commit to another
  Range = 4,       // "range": from a commit to a later one that descends from it
  Tree = 5,        // "tree": every file at a branch or commit
  Disk = 6,        // "disk": every file of the checkout on disk
  Working = 7,     // "working": the uncommitted changes of a checkout or worktree
};

std::string_view view_kind_text(ViewKind kind);

// Exact, case-sensitive match with one of the eight texts; anything else
// (other case, blanks around it, empty) is no kind.
std::optional<ViewKind> view_kind_from_str(std::string_view text);

// A view as stored and compared. Two views are the same when kind and key are
// equal: `branch` is context only.
struct View {
  std::string key;
  std::optional<std::string> branch;
  ViewKind kind = ViewKind::Branch;

  bool same_view(const View& other) const { return kind == other.kind && key == other.key; }
};

// The human title of a view ("branch main", "commit 1a2b3c4", ...). Ids are cut
// to their first seven characters, counted as UTF-8 characters, not bytes.
std::string view_label(const View& view);

}  // namespace qm
