#pragma once
// The process-wide list of child processes now running, oldest first; the
// health reply reads it to report how long the oldest command has been running.
// Every runner that starts a child registers it for the child's whole life.
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <vector>

namespace qm::os {

struct RunningCommand {
  std::uint64_t id;  // 0, 1, 2, ... in registration order; never reused
  std::chrono::steady_clock::time_point started;
};

// Appends (new id, now) and gives the id.
std::uint64_t register_running();
// Removes every entry with `id`; the others keep their order.
void unregister_running(std::uint64_t id);
// A copy of the list, in the order the entries were added.
std::vector<RunningCommand> running_commands();

// Registers on construction and unregisters on destruction.
class RunningRegistration {
 public:
  RunningRegistration() : id_(register_running()) {}
  ~RunningRegistration() { unregister_running(id_); }
  RunningRegistration(const RunningRegistration&) = delete;
  RunningRegistration& operator=(const RunningRegistration&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

}  // namespace qm::os
