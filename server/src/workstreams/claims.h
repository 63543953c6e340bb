#pragma once
// The claim on a ticket: an agent takes a ticket for a limited time so that no
// other agent starts it. The claim is the three lock columns of the ticket row
// and nothing else; the server keeps no claim state in memory. Derived per
// request from lock_expires_at and the request's own now (texts of one form,
// compared as text inside SQL): free (NULL), live (> now), expired (<= now).
//
// What keeps two agents off one ticket is one conditional UPDATE inside a
// "BEGIN IMMEDIATE" transaction: the condition re-checks the claim while the
// write lock is held, so of two claims one writes and the other finds a live
// claim of another agent. A lock that cannot be had within the connection's
// busy time-out is the busy error. Claims of concurrent requests share one
// transaction and one sync to disk (sqlite/group_commit.h), each UPDATE in its
// own savepoint, and each is answered only after that commit.
//
// Agent ids are compared byte for byte; trimming them is the route's work.
// Every routine takes a connection the caller holds, on the caller's blocking
// job; SQLite failures are thrown unchanged.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/connection.h"
#include "sqlite/group_commit.h"
#include "workstreams/records.h"

namespace qm::workstreams {

struct LockTimes {
  std::string now;
  std::string expires;  // now + lifetime
};

// `now` and now + `ttl_ms` in the timestamp form of the server. The sum never
// overflows; an expiry past the year 9999 is written as the last instant of
// that year and one before the year 0 as its first, so a lifetime meant as
// "never expire" keeps its claims rather than expiring them all at once.
LockTimes lock_expiry(std::int64_t ttl_ms);
LockTimes lock_expiry_at(std::chrono::system_clock::time_point now, std::int64_t ttl_ms);

enum class ClaimResult { not_found, already_claimed, claimed };
struct ClaimOutcome {
  ClaimResult result = ClaimResult::not_found;
  std::optional<Ticket> ticket;  // claimed: as stored after the claim
};

// Claims the ticket for `agent_id` when its claim is free, expired or the
// agent's own (then started afresh): status in_progress whatever it was,
// acquired now, expiring after `ttl_ms`. The write goes through the
// database's GroupCommit.
ClaimOutcome claim_ticket(sqlite::Connection& conn, std::string_view id, std::string_view agent_id,
                          std::int64_t ttl_ms);

enum class HeartbeatResult { not_found, not_held, extended };
struct HeartbeatOutcome {
  HeartbeatResult result = HeartbeatResult::not_found;
  std::optional<Ticket> ticket;  // extended: as stored after the heartbeat
};

// Moves the expiry of a live claim of `agent_id` to now + `ttl_ms`; nothing
// else changes. Never revives an expired claim.
HeartbeatOutcome heartbeat_ticket(sqlite::Connection& conn, std::string_view id, std::string_view agent_id,
                                  std::int64_t ttl_ms);

// Clears the claim when `agent_id` is its holder, live or expired (in_progress
// becomes open, any other status stays); another holder's or no claim is left
// as it is, which is no error. The ticket as stored; none when there is none.
std::optional<Ticket> release_ticket(sqlite::Connection& conn, std::string_view id,
                                     std::string_view agent_id);

// The open ticket created first (created_at as text) whose claim is free or
// expired; reserves nothing, so only a claim decides who gets it.
std::optional<Ticket> next_open_ticket(sqlite::Connection& conn);
// The ticket next_open_ticket would offer, for a caller that claims it next
// (claim_ticket): its id, announced in the database's GroupCommit until the
// caller lets `intent` go. A ticket another caller announced or is claiming is
// passed over for the next one, so agents polling together claim different
// tickets in one commit instead of racing for the same one commit after
// commit. When every free ticket is so taken, none: the caller's claim could
// only lose to the one under way, so it is answered as after a lost race
// without going to the write lock. It reserves nothing: only the claim's
// conditional write decides.
struct PickedTicket {
  std::string id;
  std::shared_ptr<sqlite::GroupCommit::Intent> intent;
};
std::optional<PickedTicket> pick_ticket_to_claim(sqlite::Connection& conn);

}  // namespace qm::workstreams
