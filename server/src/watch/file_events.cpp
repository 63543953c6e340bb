#include "watch/file_events.h"

#include "app/repo_state.h"
#include "fswatch/file_watcher.h"

namespace qm::watch {

std::vector<std::filesystem::path> separate_git_dirs(const std::filesystem::path&) { return {}; }

std::shared_ptr<fswatch::FileWatcher> open_file_watcher(const app::RepoState&, std::size_t) {
  return nullptr;
}

}  // namespace qm::watch
