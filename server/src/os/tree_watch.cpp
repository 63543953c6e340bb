#include "os/tree_watch.h"

namespace qm::os {

struct TreeWatch::State {};

TreeWatch::TreeWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
TreeWatch::~TreeWatch() { close(); }

std::variant<std::shared_ptr<TreeWatch>, std::string> TreeWatch::create(Callback, std::size_t) {
  return std::string("file watching is not built yet");
}

std::optional<std::string> TreeWatch::add_root(const std::filesystem::path&, FolderFilter) {
  return std::string("file watching is not built yet");
}

void TreeWatch::close() {}

std::size_t inotify_watch_count() { return 0; }

}  // namespace qm::os
