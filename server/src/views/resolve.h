#pragma once
// resolve_view: the one place where a view's key is checked and made canonical
// and its ends are pinned to commit ids. Every reader of a view's content (the
// diff, rows and preview endpoints, reviews, tag listing, search) resolves
// through it and caches by the ids it gives; resolution itself is not cached.
//
// Blocking: runs git in the repository's checkout (each command bounded by the
// git runner and the thread's cancel flag) and, for branch views only, one
// query of the main database. Changes nothing.
#include "state/repo_state.h"
#include "sqlite/pool.h"
#include "views/view_ref.h"

namespace qm::views {

// Throws ApiError: BadRequest for an unknown kind ("unknown view kind '{kind}'"),
// a pair or range key without ".." and the range checks; Git with git's text for
// anything git cannot resolve (or a revision beginning with "-"); Busy or
// Internal for the comparison-base query. Disk and working views run no git.
//
// Names are read from the refs files and answers about ids (merge bases,
// ancestry, what an abbreviation names) are asked of git once, so a view shown
// before resolves again without a git process while its branches stay put.
ResolvedView resolve_view(const state::RepoState& repo, const ViewRef& ref, sqlite::Pool& main_pool);

// resolve_view of a commit view (`ref.kind` is not read); needs no database.
ResolvedView resolve_commit_ref(const state::RepoState& repo, const ViewRef& ref);

}  // namespace qm::views
