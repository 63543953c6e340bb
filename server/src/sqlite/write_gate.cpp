#include "sqlite/write_gate.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>

#include "sqlite/connection.h"

namespace qm::sqlite {

WriteGate* WriteGate::of(Connection& conn) {
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (!file || !*file) return nullptr;
  // Never freed: a transaction may still leave its gate while the process ends.
  static std::mutex gates_mutex;
  static auto* gates = new std::map<std::string, std::unique_ptr<WriteGate>>();
  std::lock_guard lock(gates_mutex);
  std::unique_ptr<WriteGate>& gate = (*gates)[file];
  if (!gate) gate = std::make_unique<WriteGate>();
  return gate.get();
}

std::size_t WriteGate::queued() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool WriteGate::enter(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (!held_ && waiting_.empty()) {
    held_ = true;
    return true;
  }
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool mine = turn_.wait_for(lock, patience, [&] { return granted_ == ticket; });
  if (mine) {
    granted_ = UINT64_MAX;
    return true;
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  return false;
}

void WriteGate::leave() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    held_ = false;
    return;
  }
  // Handed straight to the oldest waiter: the gate stays held, so a writer
  // arriving now cannot slip in ahead of it.
  granted_ = waiting_.front();
  waiting_.pop_front();
  turn_.notify_all();
}

}  // namespace qm::sqlite
