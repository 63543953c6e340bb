#include "index/content_phase.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/error_chain.h"
#include "base/timestamp.h"
#include "git/files.h"
#include "index/file_rows.h"
#include "index/index_state.h"
#include "index/pass_settle.h"
#include "os/beneath.h"
#include "runtime/log.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"

namespace qm::index {
namespace {

using Clock = std::chrono::steady_clock;

// A batch stops taking files once this much text was read, which bounds the
// memory of a pass and the length of its write transaction.
constexpr std::uint64_t kBatchTextCap = 64ull << 20;

struct Candidate {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
};

struct WorkItem {
  std::string path;
  std::optional<std::string> body;
  std::int64_t id = 0;
  std::int64_t lines = 0;
  bool binary = false;
};

std::vector<Candidate> select_batch(sqlite::Connection& conn, std::int64_t repo_id, std::size_t batch) {
  std::vector<Candidate> rows;
  try {
    auto st = conn.prepare(
        "SELECT id, path, size FROM repo_file WHERE repo_id = ?1 AND indexed = 0\n"
        "ORDER BY size ASC LIMIT ?2");
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    st.bind_all(repo_id, static_cast<std::int64_t>(std::min(batch, most)));
    while (st.step()) rows.push_back(Candidate{st.int64(0), st.text(1), st.int64(2)});
  } catch (const std::exception&) {
    // A failing query is an empty batch; the final update still runs.
    rows.clear();
  }
  return rows;
}

struct ReadBatch {
  std::vector<WorkItem> items;
  bool budget_hit = false;
  bool cap_hit = false;
};

ReadBatch read_batch(const PassRepo& repo, const PassSettings& settings,
                     const std::vector<Candidate>& rows, std::uint64_t spent) {
  ReadBatch out;
  const os::Folder root(repo.checkout);
  std::uint64_t batch_bytes = 0;
  for (const Candidate& row : rows) {
    if (batch_bytes >= kBatchTextCap) {
      out.cap_hit = true;
      break;
    }
    WorkItem item{row.path, std::nullopt, row.id, 0, false};
    // Judged by the walk's size first, without the budget, so a file that is
    // plainly too large is marked even when the budget is spent.
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0)) > settings.max_file_bytes) {
      out.items.push_back(std::move(item));
      continue;
    }
    if (spent >= settings.budget_bytes) {
      out.budget_hit = true;
      break;
    }
    // The read itself decides again: a link's walked size is its own, and a
    // file may have grown since the walk.
    git::DiskContent content = git::read_disk_content(root, row.path, settings.max_file_bytes);
    if (content.kind == git::DiskContent::Kind::Binary) {
      item.binary = true;
    } else if (content.kind == git::DiskContent::Kind::Text) {
      item.lines = count_lines(content.text);
      spent += content.text.size();
      batch_bytes += content.text.size();
      item.body = std::move(content.text);
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

void store_items(sqlite::Connection& conn, std::int64_t repo_id, const std::vector<WorkItem>& items) {
  sqlite::Transaction tx(conn, sqlite::Transaction::Kind::Deferred);
  // The row first: after a full refresh that ran while the files were read the
  // row is gone, and its id may already be another file's, so its text must
  // not be written.
  auto mark = conn.prepare(
      "UPDATE repo_file SET indexed = 1, lines = ?2, is_binary = ?3, body_bytes = ?4\n"
      "WHERE id = ?1 AND repo_id = ?5 AND path = ?6");
  auto drop_text = conn.prepare("DELETE FROM repo_file_fts WHERE rowid = ?1");
  // The table keeps a size record for every text it holds. A row that never
  // had one (every row of a first pass) is not deleted: a contentless delete
  // cannot tell that the row id is absent and marks it gone in every segment
  // whose range holds it, work the later merges carry too.
  auto had_text = conn.prepare("SELECT 1 FROM repo_file_fts_docsize WHERE id = ?1");
  auto add_text = conn.prepare("INSERT INTO repo_file_fts (rowid, path, body) VALUES (?1, ?2, ?3)");
  // The full-text table starts a new segment whenever a row id written is
  // lower than the last one, or equal to it after a delete. The batch is read
  // smallest file first, so it is written in row id order, every old text
  // dropped before any new one is added: the batch's texts go into one
  // segment instead of one each.
  std::vector<const WorkItem*> by_id;
  by_id.reserve(items.size());
  for (const WorkItem& item : items) by_id.push_back(&item);
  std::sort(by_id.begin(), by_id.end(),
            [](const WorkItem* a, const WorkItem* b) { return a->id < b->id; });
  std::vector<const WorkItem*> texts;
  texts.reserve(by_id.size());
  for (const WorkItem* item : by_id) {
    const auto body_bytes = static_cast<std::int64_t>(item->body ? item->body->size() : 0);
    mark.reset();
    mark.bind_all(item->id, item->lines, item->binary, body_bytes, repo_id, item->path);
    if (mark.run() == 0) continue;
    had_text.reset();
    had_text.bind(1, item->id);
    if (had_text.step()) {
      had_text.reset();
      drop_text.reset();
      drop_text.bind(1, item->id);
      drop_text.run();
    }
    if (item->body) texts.push_back(item);
  }
  for (const WorkItem* item : texts) {
    add_text.reset();
    add_text.bind_all(item->id, item->path, *item->body);
    add_text.run();
  }
  tx.commit();
}

// Recounts the state row; writes only when something moved (see the header).
void update_state(sqlite::Connection& conn, std::int64_t repo_id, bool changed, bool wrote,
                  std::int64_t ms, bool partial, bool full) {
  conn.execute(
      "UPDATE repo_index_state SET\n"
      "  generation = generation + ?2,\n"
      "  files_total = (SELECT COUNT(*) FROM repo_file WHERE repo_id = ?1),\n"
      "  files_indexed = (SELECT COUNT(*) FROM repo_file WHERE repo_id = ?1 AND indexed = 1),\n"
      "  last_scan_ms = ?3, last_scan_at = ?4, partial = ?5,\n"
      "  first_scan_done = MAX(first_scan_done, ?6)\n"
      "WHERE repo_id = ?1 AND (?2 != 0 OR ?7 != 0 OR last_scan_at IS NULL\n"
      "  OR partial != ?5 OR first_scan_done < ?6\n"
      "  OR files_total != (SELECT COUNT(*) FROM repo_file WHERE repo_id = ?1)\n"
      "  OR files_indexed != (SELECT COUNT(*) FROM repo_file WHERE repo_id = ?1 AND indexed = 1))",
      repo_id, changed ? 1 : 0, ms, base::now_rfc3339(), partial ? 1 : 0, full ? 1 : 0,
      wrote ? 1 : 0);
}

// The phase lets small failures pass (the next pass recounts), but not damage:
// that goes up to the pass, which rebuilds the file once its connections are
// given back.
void rethrow_damage(const std::exception& e) {
  if (sqlite::is_corruption(e)) throw;
}

std::int64_t ms_since(Clock::time_point start) {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

std::int64_t count_lines(std::string_view text) {
  const auto feeds = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

IndexPassOutcome run_content_phase(const store::IndexDb& index_db, runtime::PermitLock& permit,
                                   sqlite::PooledConnection conn, runtime::PermitLock::Guard held,
                                   const PassRepo& repo, const PassSettings& settings,
                                   const ContentPhaseInput& input) {
  std::int64_t start_bytes = 0;
  try {
    start_bytes = read_index_state(*conn, repo.repo_id).bytes_indexed;
  } catch (const std::exception& e) {
    rethrow_damage(e);
    start_bytes = 0;
  }
  std::int64_t spent = start_bytes;
  try {
    spent = sum_body_bytes(*conn, repo.repo_id);
  } catch (const std::exception& e) {
    rethrow_damage(e);
    spent = start_bytes;
  }
  const std::vector<Candidate> rows = select_batch(*conn, repo.repo_id, settings.batch);

  // Files are read holding neither, so other repositories' passes can write.
  std::optional<sqlite::PooledConnection> released(std::move(conn));
  released.reset();
  held.reset();

  ReadBatch batch = read_batch(repo, settings, rows,
                               static_cast<std::uint64_t>(std::max<std::int64_t>(spent, 0)));

  held = permit.lock_blocking();
  std::optional<sqlite::PooledConnection> again;
  try {
    again.emplace(store::index_conn(index_db));
  } catch (const std::exception& e) {
    rethrow_damage(e);
    return IndexPassOutcome{};
  }
  sqlite::Connection& c = **again;

  if (!batch.items.empty()) {
    try {
      store_items(c, repo.repo_id, batch.items);
    } catch (const std::exception& e) {
      logging::warn(kIndexTarget, "index store failed: " + base::join_error_chain(e),
                    {{"slug", repo.slug}});
      store::rebuild_corrupt_index_db(index_db, e, std::move(*again));
      return IndexPassOutcome{};
    }
  }

  // Final update; its errors are mended by the next pass's recount.
  try {
    const std::int64_t sum = sum_body_bytes(c, repo.repo_id);
    if (sum - start_bytes != 0) adjust_bytes_indexed(c, repo.repo_id, sum - start_bytes);
  } catch (const std::exception& e) {
    rethrow_damage(e);
  }
  const bool partial = batch.budget_hit || input.truncated;
  try {
    update_state(c, repo.repo_id, input.changed, !batch.items.empty(), ms_since(input.start),
                 partial, input.full);
  } catch (const std::exception& e) {
    rethrow_damage(e);
  }
  IndexState state;
  try {
    state = read_index_state(c, repo.repo_id);
  } catch (const std::exception& e) {
    rethrow_damage(e);
    state = IndexState{};
  }
  if (!state.first_scan_done || input.changed) {
    logging::debug(kIndexTarget, "index scan",
                   {{"slug", repo.slug},
                    {"files", std::to_string(state.files_total)},
                    {"indexed", std::to_string(state.files_indexed)},
                    {"ms", std::to_string(ms_since(input.start))}});
  }

  const bool more_pending =
      (batch.items.size() >= settings.batch || batch.cap_hit) && !batch.budget_hit;
  // A pass that leaves work for the next, which the indexer runs at once,
  // keeps the log and its cached pages: settling between the two would copy
  // the log and refill the cache for every batch. The last pass settles what
  // all of them wrote; meanwhile the connection's journal_size_limit bounds
  // the log.
  if ((!batch.items.empty() || input.changed) && !more_pending) settle_after_pass(c);

  IndexPassOutcome out;
  out.generation = state.generation;
  out.files_total = state.files_total;
  out.files_indexed = state.files_indexed;
  out.did_work = !batch.items.empty() || input.changed;
  out.changed = input.changed;
  out.more_pending = more_pending;
  out.truncated = input.truncated;
  out.failed = false;
  return out;
}

}  // namespace qm::index
