#include "index/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "git/location.h"
#include "index/entry_filter.h"
#include "index/ignore_stack.h"
#include "index/tree_walk_seams.h"
#include "os/folder_listing.h"
#include "os/unique_fd.h"
#include "runtime/online_processors.h"
#include "runtime/walk_threads.h"

namespace qm::index::scan {
namespace {

using os::EntryType;

// Larger rule files are left unread rather than held in memory whole.
constexpr off_t MAX_RULE_FILE_BYTES = 100 << 20;

struct Entry {
  std::string name;
  EntryType type;
};

struct FolderTask {
  // The parent folder's open listing, shared by its pending sub-folders so
  // that each opens relative to it (no path is resolved twice) and only
  // folders with work still pending hold a descriptor.
  std::shared_ptr<os::FolderListing> parent;  // null for the root
  std::string name;                           // raw, within the parent
  std::string raw_path;                       // raw, relative to the root; "" for the root
  std::string text_path;                      // record form of raw_path
  IgnoreStack ignore;                         // the parent's stack
};

// Reads a rule file at `at`/`name` without following a link or blocking on a
// FIFO; nothing when it is not a regular file or cannot be read.
std::optional<std::string> read_rule_file(int at, const char* name) {
  os::UniqueFd fd(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_RULE_FILE_BYTES)
    return std::nullopt;
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > static_cast<std::size_t>(MAX_RULE_FILE_BYTES)) return std::nullopt;
  }
  return bytes;
}

bool is_folder_at(int at, const char* name) {
  struct stat st;
  return ::fstatat(at, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Rules 3 to 5 of the entry filter, from the folder's own listing.
bool holds_skip_marker(int fd, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.name == NESTED_REPO_MARKER) {
      struct stat st;
      if (e.type != EntryType::symlink || ::fstatat(fd, e.name.c_str(), &st, 0) == 0) return true;
    } else if (e.name == INDEX_STORE_MARKER) {
      if (e.type == EntryType::folder ||
          (e.type == EntryType::symlink && is_folder_at(fd, e.name.c_str())))
        return true;
    } else if (e.name == BUILD_FOLDER) {
      if ((e.type == EntryType::folder || e.type == EntryType::symlink) &&
          is_folder_at(fd, BUILD_STORE_MARKER.data()))
        return true;
    }
  }
  return false;
}

std::int64_t saturating_ns(std::int64_t sec, long nsec) {
  constexpr std::int64_t billion = 1'000'000'000;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (sec > max / billion) return max;
  if (sec < min / billion) return min;
  std::int64_t whole = sec * billion;
  if (nsec > 0 && whole > max - nsec) return max;
  return whole + nsec;
}

std::atomic<seams::OpenFolderHook> g_open_folder_hook{nullptr};

// Gone, or no longer a folder (replaced by a file or a link since it was
// listed): nothing is below it any more.
bool is_absence(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

struct Shared {
  std::filesystem::path root;
  const WalkFocus* focus;
  const RecordSink& sink;
  std::atomic<bool>& stop;
  std::vector<UnreadableFolder>& unreadable;  // under `mutex`
  bool git_rules = false;
  std::size_t threads = 1;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<FolderTask> pending;  // a stack: depth first keeps few folders open
  std::size_t busy = 0;
  // Helpers are started only when folders wait and no thread is free to take
  // them: a small tree is walked by the calling thread alone, so a repository
  // walked every few seconds does not make and unmake a thread set each time.
  std::vector<std::jthread>* helpers = nullptr;  // under `mutex`
  std::size_t started = 1;                       // the calling thread counts
  std::size_t starting = 0;  // started helpers that have not yet asked for a folder
  std::size_t waiting = 0;   // threads waiting for a folder
  bool helpers_failed = false;
};

void visit_folder(Shared& s, FolderTask& task, std::vector<FolderTask>& children) {
  const bool is_root = task.parent == nullptr;
  std::error_code ec;
  std::shared_ptr<os::FolderListing> dir;
  if (const seams::OpenFolderHook hook = g_open_folder_hook.load(); hook) {
    if (const int injected = hook(task.text_path)) ec.assign(injected, std::generic_category());
  }
  if (!ec) {
    dir = std::make_shared<os::FolderListing>(is_root
                                                  ? os::FolderListing::open(s.root, ec)
                                                  : task.parent->open_child(task.name.c_str(), ec));
  }
  // The listing is open; the parent's descriptor is no longer needed here.
  task.parent.reset();
  if (ec || !dir || !dir->is_open()) {
    if (ec && !is_absence(ec)) {
      std::lock_guard lock(s.mutex);
      s.unreadable.push_back(UnreadableFolder{task.text_path, ec.message()});
    }
    return;
  }

  std::vector<Entry> entries;
  while (auto e = dir->next()) entries.push_back(Entry{std::string(e->name), e->type});
  const int fd = dir->fd();
  if (!is_root && holds_skip_marker(fd, entries)) return;

  const std::string raw_base = is_root ? std::string() : task.raw_path + "/";
  const std::string text_base = is_root ? std::string() : task.text_path + "/";
  IgnoreFile dot_ignore, gitignore;
  for (const Entry& e : entries) {
    if (e.type != EntryType::regular) continue;
    if (e.name == ".ignore") {
      if (auto bytes = read_rule_file(fd, ".ignore"))
        dot_ignore = IgnoreFile::parse(*bytes, raw_base);
    } else if (s.git_rules && e.name == ".gitignore") {
      if (auto bytes = read_rule_file(fd, ".gitignore"))
        gitignore = IgnoreFile::parse(*bytes, raw_base);
    }
  }
  IgnoreStack stack = task.ignore.with_folder(std::move(dot_ignore), std::move(gitignore));

  std::vector<ScannedFile> records;
  std::string raw = raw_base;  // reused: most entries need it only for the ignore check
  for (Entry& e : entries) {
    const bool is_folder = e.type == EntryType::folder;
    if (skipped_by_name(e.name, is_folder)) continue;
    if (is_folder || e.type == EntryType::regular || e.type == EntryType::symlink) {
      raw.resize(raw_base.size());
      raw += e.name;
      if (stack.ignored(raw, is_folder)) continue;
      std::string text = text_base;
      text += path_text(e.name);
      bool covered = true;
      if (s.focus) {
        covered = s.focus->covers(text);
        if (!covered && !(is_folder && s.focus->folders.contains(text))) continue;
      }
      if (is_folder) {
        children.push_back(FolderTask{dir, std::move(e.name), raw, std::move(text), stack});
        continue;
      }
      struct stat st;
      if (!covered || ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      std::int64_t mtime =
          st.st_mtim.tv_sec < 0 ? 0 : saturating_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      records.push_back(ScannedFile{std::move(text), static_cast<std::int64_t>(st.st_size), mtime,
                                    saturating_ns(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)});
    }
  }
  if (!records.empty()) s.sink(std::move(records));
}

void work(Shared& s, bool helper) {
  for (;;) {
    FolderTask task;
    {
      std::unique_lock lock(s.mutex);
      if (helper) {
        --s.starting;
        helper = false;
      }
      ++s.waiting;
      s.wake.wait(lock, [&] { return !s.pending.empty() || s.busy == 0; });
      --s.waiting;
      if (s.pending.empty()) return;  // nothing queued and nobody left to queue more
      task = std::move(s.pending.back());
      s.pending.pop_back();
      ++s.busy;
    }
    std::vector<FolderTask> children;
    if (!s.stop.load(std::memory_order_relaxed)) {
      try {
        visit_folder(s, task, children);
      } catch (...) {
        // Out of memory or a failing sink: this folder is lost, the walk goes on.
      }
    }
    task = FolderTask{};
    bool finished;
    {
      std::lock_guard lock(s.mutex);
      try {
        for (auto& c : children) s.pending.push_back(std::move(c));
      } catch (...) {
        // Out of memory: the sub-folders not queued are lost, the count stays right.
      }
      --s.busy;
      finished = s.busy == 0 && s.pending.empty();
      // This thread takes one folder next; the others need free threads.
      while (!s.helpers_failed && s.started < s.threads &&
             s.pending.size() > s.waiting + s.starting + 1) {
        try {
          s.helpers->emplace_back([&s] { work(s, true); });
        } catch (const std::system_error&) {
          s.helpers_failed = true;  // the threads running finish the walk
          break;
        }
        ++s.started;
        ++s.starting;
      }
    }
    // One wake-up per new folder: waking every worker for each would send
    // most of them straight back to sleep.
    if (finished)
      s.wake.notify_all();
    else
      for (std::size_t i = 0; i < std::min(children.size(), s.threads); ++i) s.wake.notify_one();
  }
}

}  // namespace

bool WalkFocus::covers(std::string_view path) const {
  if (scopes.empty()) return false;
  for (;;) {
    if (scopes.contains(std::string(path))) return true;
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

std::string path_text(std::string_view raw) {
  bool plain = std::all_of(raw.begin(), raw.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\\';
  });
  if (plain) return std::string(raw);
  std::string text = base::lossy_utf8(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::size_t walk_threads() {
  std::size_t configured = runtime::walk_thread_count();
  auto online = runtime::online_processors();
  return std::max<std::size_t>(1, online ? std::min(configured, *online) : configured);
}

void walk_tree(const std::filesystem::path& root, const WalkFocus* focus, std::size_t threads,
               const RecordSink& sink, std::atomic<bool>& stop,
               std::vector<UnreadableFolder>& unreadable) {
  Shared s{root, focus, sink, stop, unreadable};
  struct stat st;
  s.git_rules = ::fstatat(AT_FDCWD, (root / ".git").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  std::shared_ptr<const IgnoreFile> exclude;
  if (s.git_rules) {
    if (auto dirs = git::find_git_dir(root)) {
      auto path = dirs->common_dir / "info" / "exclude";
      if (auto bytes = read_rule_file(AT_FDCWD, path.c_str()))
        exclude = std::make_shared<const IgnoreFile>(IgnoreFile::parse(*bytes, ""));
    }
  }
  s.pending.push_back(FolderTask{nullptr, {}, {}, {}, IgnoreStack(std::move(exclude))});

  // Destroyed before `s`: joins every helper, which all end with the walk.
  std::vector<std::jthread> helpers;
  s.threads = std::max<std::size_t>(threads, 1);
  helpers.reserve(s.threads - 1);
  s.helpers = &helpers;
  work(s, false);
}

namespace seams {
void set_open_folder_hook(OpenFolderHook hook) { g_open_folder_hook.store(hook); }
}  // namespace seams

}  // namespace qm::index::scan
