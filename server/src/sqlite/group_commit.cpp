#include "sqlite/group_commit.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "sqlite/transaction.h"

namespace qm::sqlite {

GroupCommit& GroupCommit::for_database(Connection& conn) {
  // Never destroyed: blocking jobs may still commit while the process exits.
  static auto* const mu = new std::mutex;
  static auto* const groups = new std::map<std::string, std::unique_ptr<GroupCommit>, std::less<>>;
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  const std::string key = file ? file : "";
  std::lock_guard lock(*mu);
  auto& group = (*groups)[key];
  if (!group) group = std::make_unique<GroupCommit>();
  return *group;
}

GroupCommit::Counts GroupCommit::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::size_t GroupCommit::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool GroupCommit::pending(std::string_view key) const {
  std::lock_guard lock(mu_);
  return keys_.find(key) != keys_.end();
}

GroupCommit::Intent::~Intent() {
  if (!group_) return;
  std::lock_guard lock(group_->mu_);
  group_->keys_.erase(group_->keys_.find(key_));
  --group_->announced_;
  group_->join_cv_.notify_one();
}

std::optional<GroupCommit::Intent> GroupCommit::announce_first_free(
    const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) {
    if (keys_.find(key) != keys_.end()) continue;
    keys_.insert(key);
    ++announced_;
    return std::optional<Intent>(std::in_place, *this, key);
  }
  return std::nullopt;
}

void GroupCommit::run_erased(Connection& conn, std::function<void(Connection&)> write,
                             std::string key) {
  Pending mine{std::move(write), std::move(key), nullptr, false};
  std::unique_lock lock(mu_);
  if (!mine.key.empty()) keys_.insert(mine.key);
  queue_.push_back(&mine);
  join_cv_.notify_one();
  cv_.wait(lock, [&] { return mine.done || (!leading_ && queue_.front() == &mine); });
  if (!mine.done) {
    leading_ = true;
    // Queued writes without an announcement make the count only look
    // reached: they end the wait early, which costs a later group, not a
    // write.
    join_cv_.wait_for(lock, join_wait_, [&] { return announced_ <= queue_.size(); });
    std::deque<Pending*> group;
    group.swap(queue_);
    lock.unlock();
    run_group(conn, group);
    lock.lock();
    ++counts_.groups;
    counts_.writes += group.size();
    for (Pending* p : group) {
      p->done = true;
      if (!p->key.empty()) keys_.erase(keys_.find(p->key));
    }
    leading_ = false;
    // Wakes this group's callers and the first of the next, who leads it.
    cv_.notify_all();
  }
  lock.unlock();
  if (mine.error) std::rethrow_exception(mine.error);
}

void GroupCommit::run_group(Connection& conn, std::deque<Pending*>& group) {
  const auto fail_all = [&group](const std::exception_ptr& e) {
    for (Pending* p : group) p->error = e;
  };
  try {
    Transaction tx(conn);
    for (Pending* p : group) {
      conn.exec("SAVEPOINT grouped_write");
      try {
        p->write(conn);
        conn.exec("RELEASE grouped_write");
      } catch (...) {
        p->error = std::current_exception();
        // Some failures (a full disk, an I/O error) end the whole transaction
        // in SQLite: the writes before this one are gone too.
        if (!conn.in_transaction()) {
          fail_all(p->error);
          return;
        }
        conn.exec("ROLLBACK TO grouped_write");
        conn.exec("RELEASE grouped_write");
      }
    }
    tx.commit();
  } catch (...) {
    fail_all(std::current_exception());
  }
}

}  // namespace qm::sqlite
