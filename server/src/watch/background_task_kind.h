#pragma once
// The kinds of supervised per-repository task. Their names are the `task`
// field of the supervisor's log lines and appear in the failure text a
// repository's health entry shows.
#include <cstdint>
#include <string_view>

namespace qm::watch {

enum class BackgroundTaskKind : std::uint8_t { Poller = 0, Indexer = 1 };

constexpr std::string_view task_kind_name(BackgroundTaskKind kind) {
  return kind == BackgroundTaskKind::Poller ? "poller" : "indexer";
}

// A supervised task's identity in its task set: what it runs and how many
// restarts came before it (0 for a first start).
struct SupervisedTask {
  std::uint32_t attempt = 0;
  BackgroundTaskKind kind = BackgroundTaskKind::Poller;
};

}  // namespace qm::watch
