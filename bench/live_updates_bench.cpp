// The cost of live updates:
//   1. setting up a file watcher on 50,000 folders (and closing it) against a
//      plain recursive readdir walk of the same tree, with the memory it keeps
//      per folder and the kernel watches it holds;
//   2. one poller sample (the refs cache, nothing moved and one ref moved)
//      against git for-each-ref, at 50, 5,000 and 50,000 refs, loose and packed;
//   3. the time from `git update-ref` to the "changed" event on a receiver,
//      with a file watcher and without one (the default 400 ms period).
//
// Builds everything in a temporary folder and removes it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "config/config.h"
#include "fswatch/file_watcher.h"
#include "fswatch/pending_changes.h"
#include "git/command.h"
#include "git/refs.h"
#include "git/refs_cache.h"
#include "os/child_run.h"
#include "os/tree_watch.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "watch/file_events.h"
#include "watch/poller.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace git = qm::git;
namespace os = qm::os;

// Uses the steady clock, so a change of the system time during a run can't distort a figure.
// Fractions of a millisecond are kept.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads the second field of /proc/self/statm, the resident size in pages, and multiplies it by the
// page size. If the file can't be read, both counts stay 0 and the result is 0.
long resident_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  in >> pages_total >> pages_resident;
  return pages_resident * ::sysconf(_SC_PAGESIZE);
}

// Runs git with a fixed identity and with neither the user's nor the system's configuration, so
// commits work on a machine without a git set-up and local settings don't change the timings.
// `args` must not be empty, because the failure message prints its first element. A failed command
// ends the whole bench.
void run_git(const fs::path& dir, std::vector<std::string> args) {
  os::Command command;
  command.program = "git";
  command.args = {"-C", dir.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) command.set_env(name, "Bench");
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
    command.set_env(name, "bench@example.com");
  }
  command.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  command.set_env("GIT_CONFIG_NOSYSTEM", "1");
  os::ChildOutput out = os::run_process(std::move(command), 120, false);
  if (!out.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), out.stderr_bytes.c_str());
    std::exit(1);
  }
}

// Counts `dir` itself plus every folder below it, depth first. The entry type comes from readdir,
// which spares a stat per entry and keeps symbolic links from being followed. A folder that can't
// be opened still counts as one.
std::size_t walk(const std::string& dir) {
  std::size_t folders = 1;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return folders;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 ||
        std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    folders += walk(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return folders;
}

// Times walk() and the watcher's set-up on the same tree, then closes the watcher and waits for
// the kernel to drop its watches.
void watcher_setup(const fs::path& root) {
  const fs::path tree = root / "tree";
  // 50 x 50 x 20 folders below the root: 50,000 leaves, 52,550 folders in all.
  for (int a = 0; a < 50; ++a) {
    for (int b = 0; b < 50; ++b) {
      for (int c = 0; c < 20; ++c) {
        fs::create_directories(tree / fmt::format("a{}/b{}/c{}", a, b, c));
      }
    }
  }
  std::size_t folders = walk(tree.string());  // warms the dentry cache
  auto start = Clock::now();
  // The timed walk. It counts `tree` as well, so the result is 1 + 50 + 2,500 + 50,000 = 52,551
  // folders, the divisor for the memory figure below.
  folders = walk(tree.string());
  const double walk_ms = ms_since(start);

  auto pending = std::make_shared<qm::fswatch::PendingChanges>();
  qm::fswatch::WatchContext context;
  context.prefixes.work_tree = {tree};
  context.pending = pending;
  // Both baselines are taken right before the set-up, so that only what the watcher adds is
  // charged to it.
  const std::size_t watches_before = os::inotify_watch_count();
  const long rss_before = resident_bytes();
  start = Clock::now();
  auto made = qm::fswatch::FileWatcher::create(std::move(context), tree, "bench");
  const double setup_ms = ms_since(start);
  if (auto* error = std::get_if<std::string>(&made)) {
    std::fprintf(stderr, "watcher failed: %s\n", error->c_str());
    std::exit(1);
  }
  auto watcher = std::get<std::shared_ptr<qm::fswatch::FileWatcher>>(made);
  // Read while the watcher is still open; after close() its memory and watches could already be
  // partly released.
  const long rss_after = resident_bytes();
  const std::size_t watches = os::inotify_watch_count() - watches_before;
  start = Clock::now();
  watcher->close();
  const double close_ms = ms_since(start);
  // close() can return before the kernel watches are gone, so the rest is timed separately. The 1
  // ms sleep is also the resolution of this figure.
  start = Clock::now();
  while (os::inotify_watch_count() > watches_before)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double removed_ms = ms_since(start);

  // Resident growth over all folders. At the target of 300 bytes, 52,551 folders may add about
  // 15.8 MB.
  const double per_folder =
      static_cast<double>(rss_after - rss_before) / static_cast<double>(folders);
  std::printf(
      "watcher on %zu folders: walk %.1f ms, set-up %.1f ms (%.2fx, target <= 3x), "
      "%.0f bytes resident per folder (target <= 300), %zu kernel watches; "
      "close() returned in %.3f ms, watches gone after %.1f ms more\n",
      folders, walk_ms, setup_ms, setup_ms / walk_ms, per_folder, watches, close_ms, removed_ms);
  // Comes after the wait above, when the bench's watches are gone, so the deletion isn't reported
  // to them.
  fs::remove_all(tree);
}

// Even numbers become local branches, odd ones remote-tracking. A team takes 200 consecutive
// numbers, half of each kind, so a folder holds at most 100 refs: 401 gives
// refs/remotes/origin/team2/branch-401.
std::string ref_name(std::size_t i) {
  return i % 2 == 0 ? fmt::format("refs/heads/team{}/branch-{}", i / 200, i)
                    : fmt::format("refs/remotes/origin/team{}/branch-{}", i / 200, i);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Mean time of one call in microseconds. The first call is not timed and warms the caches; then at
// least two are timed. The budget is checked only between calls, so a 0.7 s call with a 1 s budget
// runs twice and takes 1.4 s.
template <class F>
double mean_micros(F&& call, Clock::duration budget) {
  call();
  std::size_t runs = 0;
  const auto start = Clock::now();
  while (runs < 2 || Clock::now() - start < budget) {
    call();
    ++runs;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(runs);
}

// For each count and layout, builds a repository, times the poller's sample at rest and with one
// ref moved, then git's own listing, and checks that both saw the same number of refs.
void poller_samples(const fs::path& root) {
  std::printf("%-8s %-7s %12s %14s %15s %8s\n", "refs", "layout", "sample us", "one moved us",
              "for-each-ref us", "ratio");
  qm::Config config;
  for (std::size_t count : {50u, 5000u, 50000u}) {
    for (bool packed : {false, true}) {
      const fs::path dir = root / fmt::format("refs-{}-{}", count, packed ? "packed" : "loose");
      fs::create_directories(dir);
      run_git(dir, {"init", "-q", "-b", "main"});
      run_git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
      std::string id = git::decode_lossy(git::run_ok({dir, std::nullopt}, {"rev-parse", "HEAD"}));
      // Cuts the newline that rev-parse prints after the 40 hex digits; the id is later joined
      // into ref lines.
      id.resize(40);
      const fs::path git_dir = dir / ".git";
      if (packed) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) names.push_back(ref_name(i));
        // main joins the packed names because its loose file is deleted below; without this line
        // the branch would be lost.
        names.push_back("refs/heads/main");
        // The header written next declares the file sorted, and git relies on that to search it by
        // bisection.
        std::sort(names.begin(), names.end());
        std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
        for (const std::string& name : names) text += id + " " + name + "\n";
        // A loose ref takes precedence over a packed one, so main's loose file has to go for this
        // layout to be purely packed.
        fs::remove(git_dir / "refs/heads/main");
        write_text(git_dir / "packed-refs", text);
      } else {
        for (std::size_t i = 0; i < count; ++i) write_text(git_dir / ref_name(i), id + "\n");
      }
      // Stamps older than the granularity, as a repository at rest has.
      std::this_thread::sleep_for(git::RefsCache::kRacyWindow * 2);

      qm::state::RepoState::Init init;
      init.slug = "bench";
      init.path = dir;
      qm::state::RepoState repo(std::move(init));
      git::RefsCache cache;
      std::size_t seen = 0;
      // The same cache serves every call. The untimed first call in mean_micros fills it, so the
      // timed ones measure a repository where nothing moved.
      const double sample = mean_micros(
          [&] {
            auto s = qm::watch::poller::sample_refs_job(repo, config, cache);
            // A sample without refs counts as 0, which the comparison with git's listing below
            // then rejects.
            seen = s.refs ? s.refs->refs.size() : 0;
          },
          std::chrono::seconds(1));
      // One ref moved before each sample, written as git writes it (a lock
      // file renamed over the ref): one folder read again. Only the sample is timed.
      std::size_t flip = 0;
      const fs::path moving = git_dir / "refs/heads/moving";
      double moved_total_us = 0;
      std::size_t moved_runs = 0;
      const auto moved_start = Clock::now();
      // At least 20 rounds and at least one second, writes included in that second but not in the
      // reported mean.
      while (moved_runs < 20 || Clock::now() - moved_start < std::chrono::seconds(1)) {
        // Alternates between two well-formed ids, so the ref's content differs in every round.
        write_text(git_dir / "refs/heads/moving.lock",
                   (++flip % 2 ? id : std::string(40, 'a')) + "\n");
        fs::rename(git_dir / "refs/heads/moving.lock", moving);
        const auto start = Clock::now();
        qm::watch::poller::sample_refs_job(repo, config, cache);
        moved_total_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        ++moved_runs;
      }
      const double moved = moved_total_us / static_cast<double>(moved_runs);
      // `seen` was counted before this ref existed; left in place, it would make git list one ref
      // more.
      fs::remove(moving);
      std::size_t listed = 0;
      const double git_us = mean_micros(
          [&] {
            std::string out =
                git::run_ok({dir, std::nullopt}, {"for-each-ref", "refs/heads", "refs/remotes",
                                                  "--format=%(refname) %(objectname)"});
            listed = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
          },
          std::chrono::seconds(1));
      // Both sides include main, so git lists 51 refs for a count of 50.
      if (seen != listed) {
        std::fprintf(stderr, "mismatch: %zu refs sampled, git listed %zu\n", seen, listed);
        std::exit(1);
      }
      // The ratio is git's time over the sample's: 4,000 us against 200 us prints 20.0x.
      std::printf("%-8zu %-7s %12.1f %14.1f %15.1f %7.1fx\n", count, packed ? "packed" : "loose",
                  sample, moved, git_us, git_us / sample);
      fs::remove_all(dir);
    }
  }
  std::printf("(target: at least 20x cheaper at 5,000 refs in both layouts)\n");
}

// With `override_branch` the poller skips its default-branch guess, which runs
// git two or more times before "changed" is sent.
void event_latency(const fs::path& root, bool with_watcher, bool override_branch) {
  // Gives each of the four combinations its own data folder and repository: w, p, wo and po.
  const std::string tag = fmt::format("{}{}", with_watcher ? "w" : "p", override_branch ? "o" : "");
  const fs::path data = root / ("data-" + tag);
  qm::Config c;
  c.db_path = data / "veld-mark.db";
  c.index_db_path = data / "index.db";
  c.code_root = root;
  auto config = std::make_shared<const qm::Config>(c);
  qm::store::IndexDb index_db(c.index_db_path, qm::store::open_index_db(c.index_db_path, false), false);
  // The sending end goes into the state; this function keeps the receiver and reads the events
  // from it directly.
  auto [tx, rx] = qm::events::channel();
  auto state = qm::state::AppState::create(qm::store::open_main_db(c.main_db_settings()), index_db,
                                         "2026-01-01T00:00:00Z", config, tx);
  const fs::path dir = root / ("latency-" + tag);
  fs::create_directories(dir);
  run_git(dir, {"init", "-q", "-b", "main"});
  run_git(dir, {"commit", "-q", "--allow-empty", "-m", "one"});
  run_git(dir, {"commit", "-q", "--allow-empty", "-m", "two"});
  const std::string one =
      git::decode_lossy(git::run_ok({dir, std::nullopt}, {"rev-parse", "HEAD~1"})).substr(0, 40);
  const std::string two =
      git::decode_lossy(git::run_ok({dir, std::nullopt}, {"rev-parse", "HEAD"})).substr(0, 40);

  qm::runtime::Runtime rt(4);
  rt.start();
  qm::state::RepoState::Init init;
  init.slug = "bench";
  init.path = dir;
  if (override_branch) init.default_branch_override = "main";
  auto repo = std::make_shared<qm::state::RepoState>(std::move(init));
  // Read before refs/heads/bench exists, so the first update-ref below is a change against this
  // snapshot.
  repo->set_refs(std::make_shared<const git::RefsSnapshot>(git::read_refs({dir, std::nullopt})));
  if (with_watcher) {
    auto w = qm::watch::open_file_watcher(*repo);
    if (!w) std::exit(1);
    // The watcher is marked active and attached before the poller is spawned, so the poller finds
    // it from its first pass on.
    w->mark_active();
    repo->set_fs_watcher(w);
  }
  auto task = qm::runtime::spawn_task(rt.io().get_executor(),
                                      qm::watch::poller::poll_repo(state, repo), "poller");
  std::vector<double> samples;
  std::vector<double> git_alone;
  std::vector<double> after_git;
  for (int i = 0; i < 60; ++i) {
    const auto start = Clock::now();
    // Even rounds write `two`, odd rounds `one`. The ref therefore really moves each time; writing
    // the same id again would change nothing, and the loop below would have no event to wait for.
    run_git(dir, {"update-ref", "refs/heads/bench", i % 2 ? one : two});
    git_alone.push_back(ms_since(start));
    const auto git_done = Clock::now();
    // Takes events off the queue and drops them until a Changed one arrives.
    for (;;) {
      auto r = rx.try_recv();
      if (r && std::holds_alternative<qm::events::ChangeEvent>(*r) &&
          std::holds_alternative<qm::events::ChangeEvent::Changed>(
              std::get<qm::events::ChangeEvent>(*r).value)) {
        break;
      }
      // Sleeps only when the queue is empty, so a queue of other events is drained without delay.
      // The pause adds up to roughly 200 us to a sample.
      if (!r) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    samples.push_back(ms_since(start));
    after_git.push_back(ms_since(git_done));
    // Lands at a random point of the next period, as real commits do.
    std::this_thread::sleep_for(std::chrono::milliseconds(17 * (i % 7)));
  }
  task.abort();
  // Detaching returns the watcher that was attached, or null in the runs without one. The poll
  // task is aborted first.
  if (auto w = repo->set_fs_watcher(nullptr)) w->close();
  // Each list is sorted on its own, so percentiles printed side by side may come from different
  // rounds.
  std::sort(samples.begin(), samples.end());
  std::sort(git_alone.begin(), git_alone.end());
  std::sort(after_git.begin(), after_git.end());
  // Needs a sorted, non-empty list. With 60 samples p50 is index 30 and p99 is index 59, the
  // slowest round.
  auto p = [](const std::vector<double>& v, std::size_t pct) { return v[v.size() * pct / 100]; };
  std::printf(
      "update-ref to \"changed\" %s%s: p50 %.1f ms, p99 %.1f ms (goal: p99 under %s: %s); "
      "the git command alone: p50 %.1f ms, p99 %.1f ms; from git's end: p50 %.1f ms, p99 "
      "%.1f ms\n",
      with_watcher ? "with a watcher" : "polling every 400 ms",
      override_branch ? ", default branch overridden" : "", p(samples, 50), p(samples, 99),
      with_watcher ? "150 ms" : "500 ms",
      p(samples, 99) < (with_watcher ? 150 : 500) ? "met" : "missed", p(git_alone, 50),
      p(git_alone, 99), p(after_git, 50), p(after_git, 99));
}

}  // namespace

// Arguments name the parts to run ("watcher", "samples", "latency"); none runs all.
int main(int argc, char** argv) {
  // A name that matches no part runs nothing.
  auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (part == argv[i]) return true;
    }
    return false;
  };
  // A writable array, because mkdtemp replaces the X's in place with the name it chose.
  char pattern[] = "/tmp/qm-live-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);
  ::setenv("TZ", "UTC", 1);
  if (wanted("watcher")) watcher_setup(root);
  if (wanted("samples")) poller_samples(root);
  if (wanted("latency")) {
    event_latency(root, true, false);
    event_latency(root, false, false);
    event_latency(root, true, true);
    event_latency(root, false, true);
  }
  fs::remove_all(root);
  return 0;
}
