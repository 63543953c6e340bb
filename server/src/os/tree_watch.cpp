#include "os/tree_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/os_error.h"
#include "os/inotify_events.h"
#include "os/unique_fd.h"

namespace qm::os {

namespace {

// No access, open or close-without-write: the server's own reads of the tree
// (the indexer, diffs) would wake every watch that sees them.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// Removing this many kernel watches holds the lock once; others get it between.
constexpr std::size_t kRemovalChunk = 1024;

std::string proc_value(const char* path) {
  std::ifstream in(path);
  std::string value;
  if (!(in >> value)) return "unknown";
  return value;
}

std::string limit_text(int err) {
  if (err == ENOSPC) {
    return "inotify watch limit reached (fs.inotify.max_user_watches=" +
           proc_value("/proc/sys/fs/inotify/max_user_watches") + ")";
  }
  return "inotify watch limit reached (" + base::os_error_text(err) + ")";
}

std::string cap_text(std::size_t cap) {
  return "too many folders to watch (more than " + std::to_string(cap) + ")";
}

// The text of `path` below `root` without the separating "/", or nothing.
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (rest.empty()) return rest;
  if (root == "/") return rest;
  if (rest.front() != '/') return std::nullopt;
  return rest.substr(1);
}

std::string normal_root(const std::filesystem::path& root) {
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

using FolderMap = std::map<std::string, int>;

struct TreeWatch::State {
  struct Root {
    std::string path;
    FolderFilter filter;
  };

  Callback callback;
  std::size_t max_folders = kDefaultMaxFolders;
  // Guarded by the hub's lock.
  std::vector<Root> roots;
  FolderMap folders;
  // Held while the callback runs, so close() can wait out a running one.
  std::mutex callback_mu;
  std::atomic<bool> closed{false};
  // Notification thread only.
  bool limit_reported = false;

  const Root* root_of(std::string_view path) const {
    const Root* best = nullptr;
    for (const Root& r : roots) {
      if (below(path, r.path) && (!best || r.path.size() > best->path.size())) best = &r;
    }
    return best;
  }
};

namespace {

using State = TreeWatch::State;

thread_local State* delivering = nullptr;

struct Use {
  State* state;
  FolderMap::iterator folder;
};

struct Delivery {
  State* state;
  FsNotification notification;
};

// The process's one inotify instance and its notification thread. Made on
// first use and never destroyed: the thread lives as long as the process.
class Hub {
 public:
  static Hub* get(std::string& error);

  void add_live(std::shared_ptr<State> s) {
    std::lock_guard lock(mu_);
    live_.push_back(std::move(s));
  }
  void request_close(State* s);
  std::optional<std::string> add_root(State& s, State::Root root);
  std::size_t watch_count() const;
  std::thread::id thread_id() const { return thread_id_; }

 private:
  Hub(UniqueFd in, UniqueFd ep, UniqueFd ev) noexcept
      : inotify_(std::move(in)), epoll_(std::move(ep)), event_(std::move(ev)) {}
  void run();
  void drain();
  void handle_event(const InotifyEvent& e, std::vector<Delivery>& out);
  void finish_moves(std::vector<Delivery>& out);
  void rewalk_all(std::vector<Delivery>& out);
  void close_pending();
  void deliver(std::vector<Delivery>& out);

  // Adds `start` and the accepted folders below it. The error text when the
  // walk had to stop (limit or cap); `seen` gets every folder walked.
  std::optional<std::string> walk(State& s, const State::Root& root, const std::string& start,
                                  bool start_is_root, std::unordered_set<std::string>* seen);
  void remove_folder_locked(State& s, FolderMap::iterator it);
  void remove_subtree_locked(State& s, const std::string& path);
  void rename_subtree_locked(State& s, const std::string& from, const std::string& to);
  void report_limit(State& s, std::string text, std::vector<Delivery>& out);

  UniqueFd inotify_, epoll_, event_;
  std::thread::id thread_id_;
  mutable std::mutex mu_;
  // Every (watch, folder) per kernel descriptor; one entry per folder in the
  // common case, so no list per descriptor.
  std::unordered_multimap<int, Use> wds_;
  std::vector<std::shared_ptr<State>> live_;
  std::vector<State*> closing_;

  struct MovedFrom {
    std::uint32_t cookie;
    State* state;
    std::string path;
  };
  std::vector<MovedFrom> moved_from_;  // notification thread only
  bool overflowed_ = false;
};

std::mutex hub_mu;
Hub* hub_instance = nullptr;

Hub* Hub::get(std::string& error) {
  std::lock_guard lock(hub_mu);
  if (hub_instance) return hub_instance;
  UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) {
    int e = errno;
    error = "inotify instance unavailable (fs.inotify.max_user_instances=" +
            proc_value("/proc/sys/fs/inotify/max_user_instances") + "): " + base::os_error_text(e);
    return nullptr;
  }
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd ev(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!ep || !ev) {
    error = "file watching unavailable: " + base::os_error_text(errno);
    return nullptr;
  }
  for (int fd : {in.get(), ev.get()}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &e) != 0) {
      error = "file watching unavailable: " + base::os_error_text(errno);
      return nullptr;
    }
  }
  auto* hub = new Hub(std::move(in), std::move(ep), std::move(ev));
  std::thread thread([hub] { hub->run(); });
  hub->thread_id_ = thread.get_id();
  thread.detach();
  hub_instance = hub;
  return hub;
}

void Hub::request_close(State* s) {
  {
    std::lock_guard lock(mu_);
    closing_.push_back(s);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_.get(), &one, sizeof one);
}

std::size_t Hub::watch_count() const {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(inotify_.get()));
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("inotify wd:")) ++count;
  }
  return count;
}

std::optional<std::string> Hub::add_root(State& s, State::Root root) {
  {
    std::lock_guard lock(mu_);
    s.roots.push_back(root);
  }
  std::optional<std::string> error = walk(s, root, root.path, true, nullptr);
  if (error) {
    // The roots of one watch are separate trees, so what lies below this
    // root is what its walk added.
    std::lock_guard lock(mu_);
    remove_subtree_locked(s, root.path);
    std::erase_if(s.roots, [&](const State::Root& r) { return r.path == root.path; });
  }
  return error;
}

std::optional<std::string> Hub::walk(State& s, const State::Root& root, const std::string& start,
                                     bool start_is_root, std::unordered_set<std::string>* seen) {
  std::vector<std::string> stack{start};
  bool first = true;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    const bool is_root = first && start_is_root;
    first = false;
    {
      // The watch and its map entry appear together, so the notification
      // thread never reads an event of a descriptor it cannot place.
      std::lock_guard lock(mu_);
      if (s.closed.load()) return std::nullopt;
      auto it = s.folders.find(dir);
      if (it == s.folders.end()) {
        if (s.folders.size() >= s.max_folders) return cap_text(s.max_folders);
        // Below the root a link is never followed: IN_DONT_FOLLOW refuses a
        // folder swapped for a link between the listing and this call.
        std::uint32_t mask = kEventMask | (is_root ? 0u : std::uint32_t{IN_DONT_FOLLOW});
        int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
        if (wd < 0) {
          int e = errno;
          if (e == ENOSPC || e == ENOMEM) return limit_text(e);
          if (is_root) return "cannot watch " + dir + ": " + base::os_error_text(e);
          continue;  // gone already, no longer a folder, or unreadable
        }
        it = s.folders.emplace(dir, wd).first;
        wds_.emplace(wd, Use{&s, it});
      }
      if (seen) seen->insert(dir);
    }
    // Listed after the watch exists: a folder made in between shows up in
    // the listing or as an event, never in neither.
    UniqueFd fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW)));
    if (!fd) continue;
    DIR* listing = ::fdopendir(fd.get());
    if (!listing) continue;
    const int dfd = fd.release();
    while (dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string child = dir == "/" ? "/" + std::string(name) : dir + "/" + name;
      std::optional<std::string_view> rel = below(child, root.path);
      if (rel && !rel->empty() && (!root.filter || root.filter(*rel))) {
        stack.push_back(std::move(child));
      }
    }
    ::closedir(listing);
  }
  return std::nullopt;
}

void Hub::remove_folder_locked(State& s, FolderMap::iterator it) {
  const int wd = it->second;
  auto [begin, end] = wds_.equal_range(wd);
  for (auto u = begin; u != end; ++u) {
    if (u->second.state == &s && u->second.folder == it) {
      wds_.erase(u);
      break;
    }
  }
  if (!wds_.contains(wd)) ::inotify_rm_watch(inotify_.get(), wd);
  s.folders.erase(it);
}

void Hub::remove_subtree_locked(State& s, const std::string& path) {
  auto it = s.folders.lower_bound(path);
  while (it != s.folders.end() && below(it->first, path)) {
    auto next = std::next(it);
    remove_folder_locked(s, it);
    it = next;
  }
}

void Hub::rename_subtree_locked(State& s, const std::string& from, const std::string& to) {
  std::vector<FolderMap::iterator> moving;
  for (auto it = s.folders.lower_bound(from); it != s.folders.end() && below(it->first, from);
       ++it) {
    moving.push_back(it);
  }
  for (FolderMap::iterator it : moving) {
    std::string renamed = to + it->first.substr(from.size());
    auto clash = s.folders.find(renamed);
    if (clash != s.folders.end()) remove_folder_locked(s, clash);
    const int wd = it->second;
    auto node = s.folders.extract(it);
    node.key() = std::move(renamed);
    FolderMap::iterator placed = s.folders.insert(std::move(node)).position;
    auto [begin, end] = wds_.equal_range(wd);
    for (auto u = begin; u != end; ++u) {
      if (u->second.state == &s && u->second.folder == it) u->second.folder = placed;
    }
  }
}

void Hub::report_limit(State& s, std::string text, std::vector<Delivery>& out) {
  if (s.limit_reported) return;
  s.limit_reported = true;
  out.push_back(Delivery{&s, FsError{std::move(text), true}});
}

void add_path(std::vector<Delivery>& out, State* s, FsEvent::Kind kind, std::string path,
              bool is_dir) {
  if (!out.empty() && out.back().state == s) {
    if (auto* ev = std::get_if<FsEvent>(&out.back().notification)) {
      if (ev->kind == kind && !ev->rescan) {
        ev->paths.emplace_back(std::move(path));
        ev->is_dir.push_back(is_dir);
        return;
      }
    }
  }
  FsEvent ev;
  ev.kind = kind;
  ev.paths.emplace_back(std::move(path));
  ev.is_dir.push_back(is_dir);
  out.push_back(Delivery{s, std::move(ev)});
}

FsEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return FsEvent::Kind::Create;
  if (mask & IN_DELETE) return FsEvent::Kind::Remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return FsEvent::Kind::ModifyData;
  if (mask & IN_ATTRIB) return FsEvent::Kind::ModifyMetadata;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) return FsEvent::Kind::ModifyName;
  return FsEvent::Kind::Other;
}

void Hub::handle_event(const InotifyEvent& e, std::vector<Delivery>& out) {
  if (e.mask & IN_Q_OVERFLOW) {
    overflowed_ = true;
    return;
  }
  if (e.mask & IN_IGNORED) {
    // The kernel dropped the watch (its folder is gone, or it was removed here).
    std::lock_guard lock(mu_);
    auto [begin, end] = wds_.equal_range(e.wd);
    for (auto u = begin; u != end; ++u) u->second.state->folders.erase(u->second.folder);
    wds_.erase(begin, end);
    return;
  }
  std::vector<std::pair<State*, std::string>> users;
  {
    std::lock_guard lock(mu_);
    auto [begin, end] = wds_.equal_range(e.wd);
    for (auto u = begin; u != end; ++u) {
      if (!u->second.state->closed.load())
        users.emplace_back(u->second.state, u->second.folder->first);
    }
  }
  const std::string_view name = e.name;
  const bool is_dir = (e.mask & IN_ISDIR) != 0;
  for (auto& user : users) {
    // Named copies, not a structured binding: lambdas below capture them.
    const auto& s = user.first;
    const std::string& dir = user.second;
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      bool is_root;
      {
        std::lock_guard lock(mu_);
        is_root = std::any_of(s->roots.begin(), s->roots.end(),
                              [&](const State::Root& r) { return r.path == dir; });
      }
      // Below a root the parent's own event reports it.
      if (is_root) out.push_back(Delivery{s, FsError{"watched folder removed or moved: " + dir}});
      continue;
    }
    std::string path = name.empty() ? dir : (dir == "/" ? "/" : dir + "/") + std::string(name);
    add_path(out, s, kind_of(e.mask), path, is_dir);
    if (!is_dir) continue;
    if (e.mask & IN_MOVED_FROM) {
      moved_from_.push_back(MovedFrom{e.cookie, s, path});
      continue;
    }
    if (!(e.mask & (IN_CREATE | IN_MOVED_TO))) continue;
    if (e.mask & IN_MOVED_TO) {
      auto from = std::find_if(moved_from_.begin(), moved_from_.end(), [&](const MovedFrom& m) {
        return m.cookie == e.cookie && m.state == s;
      });
      if (from != moved_from_.end()) {
        std::lock_guard lock(mu_);
        const State::Root* root = s->root_of(path);
        std::optional<std::string_view> rel = root ? below(path, root->path) : std::nullopt;
        if (root && rel && (!root->filter || root->filter(*rel))) {
          rename_subtree_locked(*s, from->path, path);
        } else {
          remove_subtree_locked(*s, from->path);
        }
        moved_from_.erase(from);
        continue;
      }
    }
    // A new folder: watch it and what is already inside. Its own event above
    // stands for the files made before the watch existed.
    State::Root root;
    {
      std::lock_guard lock(mu_);
      const State::Root* r = s->root_of(path);
      if (!r) continue;
      root = *r;
    }
    std::optional<std::string_view> rel = below(path, root.path);
    if (!rel || rel->empty() || (root.filter && !root.filter(*rel))) continue;
    if (auto error = walk(*s, root, path, false, nullptr)) {
      report_limit(*s, std::move(*error), out);
    }
  }
}

void Hub::finish_moves(std::vector<Delivery>&) {
  // Moved out of the tree: the folders keep their kernel watches wherever they
  // went, so those are removed here.
  std::lock_guard lock(mu_);
  for (const MovedFrom& m : moved_from_) {
    if (!m.state->closed.load()) remove_subtree_locked(*m.state, m.path);
  }
  moved_from_.clear();
}

void Hub::rewalk_all(std::vector<Delivery>& out) {
  std::vector<std::shared_ptr<State>> states;
  {
    std::lock_guard lock(mu_);
    states = live_;
  }
  for (const std::shared_ptr<State>& s : states) {
    if (s->closed.load()) continue;
    std::vector<State::Root> roots;
    {
      std::lock_guard lock(mu_);
      roots = s->roots;
    }
    // Folders made while events were lost get watched; folders that went
    // unnoticed are dropped.
    std::unordered_set<std::string> seen;
    for (const State::Root& root : roots) {
      if (auto error = walk(*s, root, root.path, true, &seen)) {
        report_limit(*s, std::move(*error), out);
      }
    }
    {
      std::lock_guard lock(mu_);
      for (auto it = s->folders.begin(); it != s->folders.end();) {
        auto next = std::next(it);
        if (!seen.contains(it->first)) remove_folder_locked(*s, it);
        it = next;
      }
    }
    FsEvent rescan;
    rescan.rescan = true;
    out.push_back(Delivery{s.get(), std::move(rescan)});
  }
}

void Hub::deliver(std::vector<Delivery>& out) {
  for (Delivery& d : out) {
    std::lock_guard lock(d.state->callback_mu);
    if (d.state->closed.load()) continue;
    delivering = d.state;
    try {
      d.state->callback(d.notification);
    } catch (...) {
      // A throwing callback must not end the thread every watch depends on.
    }
    delivering = nullptr;
  }
  out.clear();
}

void Hub::drain() {
  char buffer[64 * 1024];
  std::vector<Delivery> out;
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: the queue is empty for now
    }
    InotifyEvents events({buffer, static_cast<std::size_t>(n)});
    while (const std::optional<InotifyEvent> e = events.next()) handle_event(*e, out);
    // Events lost with the rest of the bytes are made good as after an overflow.
    if (events.cut_short()) overflowed_ = true;
    deliver(out);
  }
  finish_moves(out);
  if (std::exchange(overflowed_, false)) rewalk_all(out);
  deliver(out);
}

void Hub::close_pending() {
  std::vector<State*> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(closing_);
  }
  for (State* s : closing) {
    std::erase_if(moved_from_, [&](const MovedFrom& m) { return m.state == s; });
    for (;;) {
      std::lock_guard lock(mu_);
      std::size_t removed = 0;
      while (!s->folders.empty() && removed < kRemovalChunk) {
        remove_folder_locked(*s, s->folders.begin());
        ++removed;
      }
      if (s->folders.empty()) {
        std::erase_if(live_, [&](const std::shared_ptr<State>& p) { return p.get() == s; });
        break;
      }
    }
  }
}

void Hub::run() {
  epoll_event events[2];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, 2, -1);
    if (n < 0) continue;  // EINTR
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == event_.get()) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(event_.get(), &count, sizeof count);
        close_pending();
      } else {
        drain();
      }
    }
  }
}

}  // namespace

TreeWatch::TreeWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

TreeWatch::~TreeWatch() { close(); }

std::variant<std::shared_ptr<TreeWatch>, std::string> TreeWatch::create(Callback callback,
                                                                        std::size_t max_folders) {
  std::string error;
  Hub* hub = Hub::get(error);
  if (!hub) return error;
  auto state = std::make_shared<State>();
  state->callback = std::move(callback);
  state->max_folders = max_folders;
  hub->add_live(state);
  return std::shared_ptr<TreeWatch>(new TreeWatch(std::move(state)));
}

std::optional<std::string> TreeWatch::add_root(const std::filesystem::path& root,
                                               FolderFilter filter) {
  std::string error;
  Hub* hub = Hub::get(error);
  if (!hub) return error;
  return hub->add_root(*state_, State::Root{normal_root(root), std::move(filter)});
}

void TreeWatch::close() {
  if (!state_ || state_->closed.exchange(true)) return;
  // Waits out a callback running now, unless this is that callback.
  if (delivering != state_.get()) {
    std::lock_guard lock(state_->callback_mu);
  }
  std::string error;
  if (Hub* hub = Hub::get(error)) hub->request_close(state_.get());
}

std::size_t inotify_watch_count() {
  std::lock_guard lock(hub_mu);
  return hub_instance ? hub_instance->watch_count() : 0;
}

}  // namespace qm::os
