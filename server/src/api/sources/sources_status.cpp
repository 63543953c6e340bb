/*
 * Asks a host over ssh whether a source is usable and stores the answer on its row. A StatusWrite
 * carries the outcome from the code that decides it to store_status_job, which the other writers
 * here go through. The two record jobs write the row alone, whereas store_source_status also
 * announces the change.
 */
#include "api/sources/sources_status.h"

#include "api/blocking.h"
#include "remote/run_labelled.h"
#include "remote/shell_quote.h"

namespace qm::api::sources {

std::optional<git::SourceFailure> probe_job(const store::Source& source) {
  // The remote shell parses this command, so the root is quoted: "/srv/my repos" must reach `test`
  // as one argument.
  remote::Outcome<os::ChildOutput> run =
      remote::ssh_run(source, "test -d " + remote::shell_quote(source.root));
  if (const git::SourceFailure* failure = remote::failure_of(run)) return *failure;
  const os::ChildOutput& out = std::get<os::ChildOutput>(run);
  if (!out.success()) return git::classify_ssh_failure("SSH probe", out);
  return std::nullopt;
}

void store_status_job(const store::MainDb& db, const StatusWrite& write) {
  auto conn = db.conn();
  store::source_set_status(*conn, write.source_id, write.status, write.stale, write.last_error,
                        write.connected);
}

void record_source_online_job(const store::MainDb& db, std::int64_t source_id, bool stale) {
  store_status_job(db, StatusWrite{source_id, SourceStatus::online, stale, std::nullopt, true});
}

void record_source_failure_job(const store::MainDb& db, std::int64_t source_id,
                               const git::SourceFailure& failure) {
  store_status_job(db, StatusWrite{source_id, failure.status, true, failure.message, false});
}

boost::asio::awaitable<StatusWrite> sync_failure_status(const store::Source& source,
                                                        const std::string& rel_path,
                                                        const git::SourceFailure& failure) {
  // Only "offline" is ambiguous between repository and host, so other statuses skip the second ssh
  // call. If "libs/a" fails with "no checkout" while the host answers, the stored error is
  // "libs/a: no checkout".
  if (failure.status == SourceStatus::offline) {
    auto probe = [source] { return probe_job(source); };
    const std::optional<git::SourceFailure> host = co_await run_blocking(std::move(probe));
    if (!host) {
      co_return StatusWrite{source.id, SourceStatus::online, true, rel_path + ": " + failure.message,
                            false};
    }
  }
  // Stores the sync's own failure, even when the second probe failed with another message.
  co_return StatusWrite{source.id, failure.status, true, failure.message, false};
}

boost::asio::awaitable<void> store_source_status(const state::AppState& state, StatusWrite write) {
  auto job = [db = state.db, write = std::move(write)] { store_status_job(db, write); };
  co_await run_blocking(std::move(job));
  // Sent after the write is awaited, so a listener that reads the row again finds the new status.
  state.events.send(events::ChangeEvent::ReposChanged{});  // no receiver is no error
}

}  // namespace qm::api::sources
