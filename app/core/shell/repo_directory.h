#pragma once
// RepoDirectory: the app's copy of the repositories the server watches (slug
// and name), for the Go menu. refresh() starts a fetch of GET /api/repos when
// the server is reachable and none is under way, and returns at once; repos()
// is the last list that arrived, kept through failures and server stops.
// Failures are silent: the next refresh tries again. Nobody is notified of a
// new list; readers read it when they need it.
//
// Main executor's thread only: refresh(), repos() and the fetch's end.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/executor.h"
#include "core/supervisor/prober.h"
#include "core/runtime/task.h"

namespace qm::desktop {

class RepoDirectory {
 public:
  struct Repo {
    std::string slug;
    std::string name;
    bool operator==(const Repo&) const = default;
  };

  // `reachablePort` answers the server's port while it is running or external,
  // nothing otherwise (ServerController::reachablePort).
  RepoDirectory(std::shared_ptr<Executor> executor, std::shared_ptr<Prober> prober,
                std::function<std::optional<std::int64_t>()> reachablePort);

  void refresh();
  const std::vector<Repo>& repos() const { return repos_; }
  bool fetching() const { return inFlight_; }

  // The body's "repos" list; nothing when the body is not such an object or an
  // entry lacks a text "slug" or "name".
  static std::optional<std::vector<Repo>> decode(std::string_view body);

  static constexpr std::size_t kBodyLimit = 16 * 1048576;

 private:
  Task<void> fetch(std::int64_t port);

  std::shared_ptr<Executor> executor_;
  std::shared_ptr<Prober> prober_;
  std::function<std::optional<std::int64_t>()> reachablePort_;
  std::vector<Repo> repos_;
  bool inFlight_ = false;
  Task<void> task_;
};

}  // namespace qm::desktop
