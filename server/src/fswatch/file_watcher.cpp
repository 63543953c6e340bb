#include "fswatch/file_watcher.h"

namespace qm::fswatch {

struct FileWatcher::Shared {
  WatchContext context;
};

FileWatcher::FileWatcher(std::shared_ptr<Shared> shared, std::shared_ptr<os::TreeWatch> watch)
    : shared_(std::move(shared)), watch_(std::move(watch)) {}
FileWatcher::~FileWatcher() { close(); }

std::variant<std::shared_ptr<FileWatcher>, std::string> FileWatcher::create(
    WatchContext, const std::filesystem::path&, std::string, std::size_t) {
  return std::string("file watching is not built yet");
}

std::optional<std::string> FileWatcher::watch_git_dir(const std::filesystem::path&) {
  return std::string("file watching is not built yet");
}

void FileWatcher::mark_active() {}
bool FileWatcher::degraded() const { return false; }
void FileWatcher::close() {}

const std::shared_ptr<PendingChanges>& FileWatcher::pending() const {
  return shared_->context.pending;
}

}  // namespace qm::fswatch
