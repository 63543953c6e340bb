#include "fswatch/file_watcher.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "fswatch/classify.h"
#include "runtime/log.h"

namespace qm::fswatch {

namespace {

constexpr std::string_view kTarget = "veld_mark::fswatch";
constexpr std::string_view kNoindexSuffix = ".noindex";

std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> parts;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    if (slash != 0) parts.emplace_back(rel.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return parts;
}

bool is_object_or_log_folder(std::string_view first) {
  return first == "objects" || first == "logs";
}

// Which folders of a checkout get a kernel watch: not the noise folders, not a
// "*.noindex" folder (its own entry is seen from its parent), and of the
// ".git" folder not the objects and logs that fetches and gc fill.
bool watch_work_tree_folder(std::string_view rel) {
  std::vector<std::string> parts = split(rel);
  if (parts.empty()) return true;
  if (parts.front() == ".git") return parts.size() < 2 || !is_object_or_log_folder(parts[1]);
  if (is_ignored_work_tree_path(parts)) return false;
  const std::string& last = parts.back();
  return !(last.size() >= kNoindexSuffix.size() && last.ends_with(kNoindexSuffix));
}

bool watch_git_dir_folder(std::string_view rel) {
  std::string_view first = rel.substr(0, rel.find('/'));
  return !is_object_or_log_folder(first);
}

}  // namespace

struct FileWatcher::Shared {
  WatchContext context;
  std::string slug;
  std::weak_ptr<os::TreeWatch> watch;
  std::mutex mu;
  bool degraded = false;

  void handle(const os::FsNotification& n) {
    const auto* error = std::get_if<os::FsError>(&n);
    if (error && error->limit_reached) {
      degrade(error->text);
      return;
    }
    on_fs_event(context, n);
  }

  // A folder the watcher could not watch may hide any change from now on, so
  // the repository goes back to polling and one full walk.
  void degrade(const std::string& text) {
    {
      std::lock_guard lock(mu);
      if (degraded) return;
      degraded = true;
      context.pending->events_active.store(false);
    }
    request_full_rescan(*context.pending);
    context.pending->git_wake.notify();
    logging::write(logging::Level::Warn, kTarget, "file events unavailable; polling instead",
                   {{"slug", slug}, {"error", text}});
    if (std::shared_ptr<os::TreeWatch> w = watch.lock()) w->close();
  }
};

FileWatcher::FileWatcher(std::shared_ptr<Shared> shared, std::shared_ptr<os::TreeWatch> watch)
    : shared_(std::move(shared)), watch_(std::move(watch)) {}

FileWatcher::~FileWatcher() { close(); }

std::variant<std::shared_ptr<FileWatcher>, std::string> FileWatcher::create(
    WatchContext context, const std::filesystem::path& checkout, std::string slug,
    std::size_t max_folders) {
  auto shared = std::make_shared<Shared>();
  shared->context = std::move(context);
  shared->slug = std::move(slug);
  // The callback holds the shared part only: the watch must not keep its own
  // owner alive.
  auto callback = [shared](const os::FsNotification& n) { shared->handle(n); };
  auto made = os::TreeWatch::create(std::move(callback), max_folders);
  if (auto* error = std::get_if<std::string>(&made)) return std::move(*error);
  std::shared_ptr<os::TreeWatch> watch = std::get<std::shared_ptr<os::TreeWatch>>(std::move(made));
  shared->watch = watch;
  if (std::optional<std::string> error = watch->add_root(checkout, watch_work_tree_folder)) {
    watch->close();
    return std::move(*error);
  }
  return std::shared_ptr<FileWatcher>(new FileWatcher(std::move(shared), std::move(watch)));
}

std::optional<std::string> FileWatcher::watch_git_dir(const std::filesystem::path& dir) {
  return watch_->add_root(dir, watch_git_dir_folder);
}

void FileWatcher::mark_active() {
  std::lock_guard lock(shared_->mu);
  if (!shared_->degraded) shared_->context.pending->events_active.store(true);
}

bool FileWatcher::degraded() const {
  std::lock_guard lock(shared_->mu);
  return shared_->degraded;
}

void FileWatcher::close() {
  if (watch_) watch_->close();
}

const std::shared_ptr<PendingChanges>& FileWatcher::pending() const {
  return shared_->context.pending;
}

}  // namespace qm::fswatch
