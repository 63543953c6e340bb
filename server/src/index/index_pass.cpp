#include "index/index_pass.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_chain.h"
#include "index/content_phase.h"
#include "index/file_rows.h"
#include "index/scan.h"
#include "runtime/blocking_pool.h"
#include "runtime/log.h"
#include "sqlite/transaction.h"

namespace qm::index {
namespace {

using Clock = std::chrono::steady_clock;

struct StoredMeta {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};
using Snapshot = std::unordered_map<std::string, StoredMeta>;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void read_rows(sqlite::Statement& st, Snapshot& out) {
  while (st.step()) out[st.text(0)] = StoredMeta{st.int64(1), st.int64(2), st.int64(3)};
}

Snapshot snapshot_rows(sqlite::Connection& conn, std::int64_t repo_id,
                       const fswatch::FocusedPass* focused) {
  Snapshot rows;
  if (!focused) {
    auto st =
        conn.prepare("SELECT path, size, mtime_ns, ctime_ns FROM repo_file WHERE repo_id = ?1");
    st.bind(1, repo_id);
    read_rows(st, rows);
    return rows;
  }
  // The scope itself and everything below the folder of that name: "src/" up
  // to "src0" (the byte after "/"), which leaves out "src2/a" and "src.rs".
  auto st = conn.prepare(
      "SELECT path, size, mtime_ns, ctime_ns FROM repo_file\n"
      "WHERE repo_id = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))");
  for (const std::string& scope : focused->scopes) {
    st.reset();
    st.bind_all(repo_id, scope, scope + "/", scope + "0");
    read_rows(st, rows);
  }
  return rows;
}

void delete_vanished(sqlite::Connection& conn, std::int64_t repo_id,
                     const std::vector<std::string>& vanished) {
  // Read-then-write: the write lock is taken first, so a writer that commits
  // in between cannot make the upgrade fail half-way.
  sqlite::Transaction tx(conn);
  auto find = conn.prepare("SELECT id FROM repo_file WHERE repo_id = ?1 AND path = ?2");
  auto drop_text = conn.prepare("DELETE FROM repo_file_fts WHERE rowid = ?1");
  auto drop_row = conn.prepare("DELETE FROM repo_file WHERE id = ?1");
  for (const std::string& path : vanished) {
    find.reset();
    find.bind_all(repo_id, path);
    if (!find.step()) continue;
    const std::int64_t id = find.int64(0);
    find.reset();
    // Text first, so no full-text entry ever outlives its row.
    drop_text.reset();
    drop_text.bind(1, id);
    drop_text.run();
    drop_row.reset();
    drop_row.bind(1, id);
    drop_row.run();
  }
  tx.commit();
}

// Whether `path` lies at or below one of the folders ("" is the root).
bool below_any(const std::string& path, const std::vector<UnreadableFolder>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const UnreadableFolder& f) {
    return f.path.empty() || path == f.path ||
           (path.starts_with(f.path) && path[f.path.size()] == '/');
  });
}

bool looks_like_checkout(const std::filesystem::path& checkout) {
  std::error_code ec;
  const auto st = std::filesystem::status(checkout / ".git", ec);
  return !ec && (std::filesystem::is_directory(st) || std::filesystem::is_regular_file(st));
}

// Logs `what` with the error, lets a corrupt file be rebuilt, and fails the pass.
IndexPassOutcome fail_step(const store::IndexDb& index_db, const PassRepo& repo, std::string_view what,
                           const std::exception& error, sqlite::PooledConnection conn) {
  logging::warn(kIndexTarget, std::string(what) + base::join_error_chain(error),
                {{"slug", repo.slug}});
  store::rebuild_corrupt_index_db(index_db, error, std::move(conn));
  return IndexPassOutcome{};
}

IndexPassOutcome run_pass(const store::IndexDb& index_db, runtime::PermitLock& permit,
                          const PassRepo& repo, const PassSettings& settings,
                          const IndexPassMode& mode) {
  const Clock::time_point start = Clock::now();
  const auto* focused = std::get_if<fswatch::FocusedPass>(&mode);
  const auto* content = std::get_if<ContentPass>(&mode);
  const bool full = std::holds_alternative<fswatch::FullPass>(mode);

  std::vector<ScannedFile> files;
  std::vector<UnreadableFolder> unreadable;
  bool truncated = false;
  if (!content) {
    scan::WalkedFiles walked =
        focused ? scan::walk_focused(repo.checkout, focused->scopes, focused->folders)
                : scan::walk_files(repo.checkout, settings.max_files);
    files = std::move(walked.files);
    unreadable = std::move(walked.unreadable);
    truncated = !focused && walked.truncated;
  } else {
    truncated = content->truncated;
  }
  // Debug only: a folder that stays unreadable would otherwise be reported by
  // every pass.
  for (const UnreadableFolder& folder : unreadable) {
    logging::debug(kIndexTarget, "folder could not be read — keeping its index rows",
                   {{"slug", repo.slug},
                    {"path", folder.path.empty() ? "." : folder.path},
                    {"error", folder.error}});
  }

  if (!content && files.empty() && !looks_like_checkout(repo.checkout)) {
    logging::warn(kIndexTarget, "folder is not a git repo right now — leaving the index alone",
                  {{"slug", repo.slug}, {"path", repo.checkout.string()}});
    IndexPassOutcome quiet;
    quiet.failed = false;
    quiet.left_alone = true;
    return quiet;
  }

  runtime::PermitLock::Guard held = permit.lock_blocking();
  std::optional<sqlite::PooledConnection> conn;
  try {
    conn.emplace(store::index_conn(index_db));
    (*conn)->execute("INSERT OR IGNORE INTO repo_index_state (repo_id) VALUES (?1)", repo.repo_id);
  } catch (const std::exception& e) {
    // No warning here (the task retries with a full pass), but damage met at
    // this step is repaired as at every other.
    store::rebuild_corrupt_index_db(index_db, e, std::move(conn));
    return IndexPassOutcome{};
  }

  bool changed = false;
  if (!content) {
    Snapshot stored;
    try {
      stored = snapshot_rows(**conn, repo.repo_id, focused);
    } catch (const std::exception& e) {
      return fail_step(index_db, repo, "index snapshot failed: ", e, std::move(*conn));
    }
    std::vector<ScannedFile> changed_files;
    for (ScannedFile& f : files) {
      auto it = stored.find(f.path);
      if (it == stored.end()) {
        changed_files.push_back(std::move(f));
        continue;
      }
      const StoredMeta& m = it->second;
      if (m.size != f.size || m.mtime_ns != f.mtime_ns || m.ctime_ns != f.ctime_ns) {
        changed_files.push_back(std::move(f));
      }
      stored.erase(it);
    }
    // What is left of the snapshot was not walked: vanished, unless it lies
    // below a folder the walk could not read.
    std::vector<std::string> vanished;
    vanished.reserve(stored.size());
    for (auto& [path, meta] : stored) {
      if (!below_any(path, unreadable)) vanished.push_back(path);
    }
    changed = !changed_files.empty() || !vanished.empty();

    if (focused) {
      logging::debug(kIndexTarget, "focused index pass",
                     {{"slug", repo.slug},
                      {"scopes", std::to_string(focused->scopes.size())},
                      {"changed", std::to_string(changed_files.size())},
                      {"removed", std::to_string(vanished.size())},
                      {"ms", std::to_string(ms_since(start))}});
    }
    if (!vanished.empty()) {
      try {
        delete_vanished(**conn, repo.repo_id, vanished);
      } catch (const std::exception& e) {
        return fail_step(index_db, repo, "index delete failed: ", e, std::move(*conn));
      }
    }
    if (!changed_files.empty()) {
      try {
        upsert_file_rows(**conn, repo.repo_id, changed_files);
      } catch (const std::exception& e) {
        return fail_step(index_db, repo, "index upsert failed: ", e, std::move(*conn));
      }
    }
  }

  ContentPhaseInput input{changed, focused ? false : truncated, full, start};
  return run_content_phase(index_db, permit, std::move(*conn), std::move(held), repo, settings,
                           input);
}

}  // namespace

PassSettings PassSettings::from(const Config& config) {
  return PassSettings{config.index_max_files, config.index_max_file_bytes,
                      config.index_budget_bytes, config.index_batch};
}

IndexPassOutcome run_index_pass(const store::IndexDb& index_db, runtime::PermitLock& permit,
                                const PassRepo& repo, const PassSettings& settings,
                                const IndexPassMode& mode) {
  try {
    IndexPassOutcome outcome = run_pass(index_db, permit, repo, settings, mode);
    // The batch's texts and the statements' buffers are freed by now; without
    // a trim the allocator would keep their pages for good in an idle server.
    // A pass followed at once by the next keeps them for it.
    if (outcome.did_work && !outcome.more_pending) runtime::return_free_memory();
    return outcome;
  } catch (const std::exception& e) {
    // Anything a step did not handle (memory, or damage met by a read of the
    // content phase) fails the pass; by now every connection of the pass has
    // been given back, so a damaged file can be rebuilt at once.
    logging::warn(kIndexTarget, "index pass failed: " + base::join_error_chain(e),
                  {{"slug", repo.slug}});
    store::rebuild_corrupt_index_db(index_db, e);
    return IndexPassOutcome{};
  }
}

}  // namespace qm::index
