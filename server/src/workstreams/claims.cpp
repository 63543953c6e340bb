#include "workstreams/claims.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "sqlite/transaction.h"
#include "workstreams/tickets.h"

namespace qm::workstreams {

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since the epoch.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

bool ticket_exists(sqlite::Connection& conn, std::string_view id) {
  return conn.query_int64("SELECT 1 FROM workstream_ticket WHERE id = ?1", id).has_value();
}

Ticket read_back(sqlite::Connection& conn, std::string_view id) {
  auto ticket = get_ticket(conn, id);
  if (!ticket) throw std::runtime_error("ticket " + std::string(id) + " vanished inside its claim");
  return std::move(*ticket);
}

}  // namespace

LockTimes lock_expiry_at(std::chrono::system_clock::time_point now, std::int64_t ttl_ms) {
  using namespace std::chrono;
  const std::int64_t now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = now_ns / 1000000000;
  std::int64_t nanos = now_ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  // Whole seconds and the rest apart: ttl_ms / 1000 plus any present time
  // stays far inside 64 bits, where ttl_ms * 1e6 would not.
  std::int64_t ttl_secs = ttl_ms / 1000;
  std::int64_t ttl_rest_ms = ttl_ms % 1000;
  if (ttl_rest_ms < 0) {
    ttl_rest_ms += 1000;
    --ttl_secs;
  }
  std::int64_t exp_secs = secs + ttl_secs;
  std::int64_t exp_nanos = nanos + ttl_rest_ms * 1000000;
  if (exp_nanos >= 1000000000) {
    exp_nanos -= 1000000000;
    ++exp_secs;
  }
  LockTimes times{base::format_rfc3339(secs, static_cast<std::uint32_t>(nanos)), {}};
  if (exp_secs > kLastSecond) {
    times.expires = "9999-12-31T23:59:59.999999999Z";
  } else if (exp_secs < kFirstSecond) {
    times.expires = "0000-01-01T00:00:00Z";
  } else {
    times.expires = base::format_rfc3339(exp_secs, static_cast<std::uint32_t>(exp_nanos));
  }
  return times;
}

LockTimes lock_expiry(std::int64_t ttl_ms) {
  return lock_expiry_at(std::chrono::system_clock::now(), ttl_ms);
}

ClaimOutcome claim_ticket(sqlite::Connection& conn, std::string_view id, std::string_view agent_id,
                          std::int64_t ttl_ms) {
  // Agents polling one board mostly race for the same ticket and mostly lose:
  // a claim seen live and held by another agent is refused without taking the
  // write lock, so losers do not queue behind every commit. This does not
  // decide who gets a ticket; the conditional write below does, under the lock.
  {
    auto st =
        conn.prepare("SELECT lock_agent_id, lock_expires_at FROM workstream_ticket WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return {};
    if (!st.is_null(0) && !st.is_null(1) && st.text(0) != agent_id &&
        st.text(1) > base::now_rfc3339()) {
      return {ClaimResult::already_claimed, std::nullopt};
    }
  }
  auto write = [&](sqlite::Connection& c) -> ClaimOutcome {
    if (!ticket_exists(c, id)) return {};
    // Taken inside the group, under the write lock, so a claim never compares
    // against a time older than a claim committed before it.
    const LockTimes t = lock_expiry(ttl_ms);
    const std::int64_t changed = c.execute(
        "UPDATE workstream_ticket SET status = 'in_progress', lock_agent_id = ?2, "
        "lock_acquired_at = ?3, lock_expires_at = ?4, updated_at = ?3 WHERE id = ?1 AND "
        "(lock_expires_at IS NULL OR lock_expires_at <= ?3 OR lock_agent_id = ?2)",
        id, agent_id, t.now, t.expires);
    if (changed == 0) return {ClaimResult::already_claimed, std::nullopt};
    return {ClaimResult::claimed, read_back(c, id)};
  };
  return sqlite::GroupCommit::for_database(conn).run(conn, write, std::string(id));
}

HeartbeatOutcome heartbeat_ticket(sqlite::Connection& conn, std::string_view id, std::string_view agent_id,
                                  std::int64_t ttl_ms) {
  sqlite::Transaction tx(conn);
  if (!ticket_exists(conn, id)) return {};
  const LockTimes t = lock_expiry(ttl_ms);
  const std::int64_t changed = conn.execute(
      "UPDATE workstream_ticket SET lock_expires_at = ?4 "
      "WHERE id = ?1 AND lock_agent_id = ?2 AND lock_expires_at > ?3",
      id, agent_id, t.now, t.expires);
  if (changed == 0) return {HeartbeatResult::not_held, std::nullopt};
  Ticket ticket = read_back(conn, id);
  tx.commit();
  return {HeartbeatResult::extended, std::move(ticket)};
}

std::optional<Ticket> release_ticket(sqlite::Connection& conn, std::string_view id,
                                     std::string_view agent_id) {
  sqlite::Transaction tx(conn);
  if (!ticket_exists(conn, id)) return std::nullopt;
  conn.execute(
      "UPDATE workstream_ticket SET status = CASE status WHEN 'in_progress' THEN 'open' "
      "ELSE status END, updated_at = ?3, lock_agent_id = NULL, lock_acquired_at = NULL, "
      "lock_expires_at = NULL WHERE id = ?1 AND lock_agent_id = ?2",
      id, agent_id, base::now_rfc3339());
  Ticket ticket = read_back(conn, id);
  tx.commit();
  return ticket;
}

std::optional<PickedTicket> pick_ticket_to_claim(sqlite::Connection& conn) {
  // A page holds room for many agents between their pick and their claim at
  // once; the index on status keeps the read to the open tickets.
  constexpr std::int64_t kPage = 64;
  auto st = conn.prepare(
      "SELECT id FROM workstream_ticket WHERE status = 'open' AND "
      "(lock_expires_at IS NULL OR lock_expires_at <= ?1) ORDER BY created_at LIMIT ?2 OFFSET ?3");
  sqlite::GroupCommit& group = sqlite::GroupCommit::for_database(conn);
  const std::string now = base::now_rfc3339();
  for (std::int64_t offset = 0;; offset += kPage) {
    st.reset();
    st.bind(1, now);
    st.bind(2, kPage);
    st.bind(3, offset);
    std::vector<std::string> candidates;
    while (st.step()) candidates.push_back(st.text(0));
    const std::int64_t read = static_cast<std::int64_t>(candidates.size());
    // The page may be older than a claim that has just committed and let go
    // of its announcement: once announced, a candidate is read again, so a
    // ticket taken meanwhile is passed over instead of offered to a claim
    // that must lose it.
    while (auto intent = group.announce_first_free(candidates)) {
      std::string id = intent->key();
      const auto still_open = conn.query_text(
          "SELECT id FROM workstream_ticket WHERE id = ?1 AND status = 'open' AND "
          "(lock_expires_at IS NULL OR lock_expires_at <= ?2)",
          id, base::now_rfc3339());
      if (still_open) {
        return PickedTicket{std::move(id),
                            std::make_shared<sqlite::GroupCommit::Intent>(std::move(*intent))};
      }
      candidates.erase(std::find(candidates.begin(), candidates.end(), id));
    }
    // Every candidate of a short page is another request's to claim: a claim
    // of this one could only lose to it, so there is nothing to offer.
    if (read < kPage) return std::nullopt;
  }
}

std::optional<Ticket> next_open_ticket(sqlite::Connection& conn) {
  const auto id = conn.query_text(
      "SELECT id FROM workstream_ticket WHERE status = 'open' AND "
      "(lock_expires_at IS NULL OR lock_expires_at <= ?1) ORDER BY created_at LIMIT 1",
      base::now_rfc3339());
  if (!id) return std::nullopt;
  auto ticket = get_ticket(conn, *id);
  // Deleted between the two statements: nothing to offer rather than a failure.
  return ticket;
}

}  // namespace qm::workstreams
