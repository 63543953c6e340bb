#include "git/blob_batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/decimal.h"
#include "base/object_id.h"
#include "base/utf8.h"
#include "git/command.h"
#include "git/files.h"
#include "git/limiter.h"
#include "os/child_run.h"
#include "runtime/job_flags.h"
#include "runtime/online_processors.h"

namespace qm::git {
namespace {

// Longer than any header git writes for a name it was sent (names are bounded
// by the paths the caller holds); past it the reply is not understood.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// git splits its batch input at line feeds and drops a carriage return before
// one, and a NUL ends the name it looks up: such a name would be read as
// another (or as two), shifting every later reply onto the wrong entry.
bool sendable(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

}  // namespace

BatchReplyReader::BatchReplyReader(std::size_t expected, std::uint64_t limit,
                                   std::uint64_t byte_budget)
    : expected_(expected), limit_(limit), budget_(byte_budget) {
  entries_.reserve(expected);
  if (expected_ == 0) state_ = State::Done;
}

void BatchReplyReader::header_done() {
  std::string_view line(header_);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  if (line.ends_with("missing")) {
    entries_.emplace_back();
    state_ = entries_.size() == expected_ ? State::Done : State::Header;
    return;
  }
  const std::size_t last_space = line.rfind(' ');
  const std::optional<std::uint64_t> size =
      last_space == std::string_view::npos
          ? std::nullopt
          : base::parse_decimal<std::uint64_t>(line.substr(last_space + 1));
  if (!size) {
    malformed_ = true;
    state_ = State::Done;
    return;
  }
  std::string_view head = line.substr(0, last_space);
  const std::size_t type_space = head.rfind(' ');
  const std::string_view type =
      type_space == std::string_view::npos ? std::string_view() : head.substr(type_space + 1);
  // A folder's tree (or any other object) is not a file's content.
  if (*size > limit_ || type != "blob") {
    entries_.emplace_back();
    remaining_ = *size + 1;  // the object and the line feed that ends it
    keep_ = false;
    state_ = State::Skip;
    return;
  }
  body_.clear();
  body_.reserve(*size);
  remaining_ = *size;
  keep_ = true;
  state_ = State::Body;
  if (remaining_ == 0) finish_body();
}

void BatchReplyReader::finish_body() {
  kept_ += body_.size();
  entries_.emplace_back(std::move(body_));
  body_ = std::string();
  remaining_ = 1;  // the line feed; a reply that ends without it still counts
  state_ = State::Skip;
  if (kept_ >= budget_ && entries_.size() < expected_) {
    budget_reached_ = true;
    state_ = State::Done;
  }
}

bool BatchReplyReader::feed(std::string_view bytes) {
  while (!bytes.empty() && state_ != State::Done) {
    switch (state_) {
      case State::Header: {
        const std::size_t lf = bytes.find('\n');
        const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
        if (header_.size() + take > kMaxHeaderBytes) {
          malformed_ = true;
          state_ = State::Done;
          break;
        }
        header_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (lf != std::string_view::npos) {
          header_done();
          header_.clear();
        }
        break;
      }
      case State::Body: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        body_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) finish_body();
        break;
      }
      case State::Skip: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        bytes.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = entries_.size() == expected_ ? State::Done : State::Header;
        break;
      }
      case State::Done:
        break;
    }
  }
  return state_ != State::Done;
}

namespace {

// A run of "git cat-file --batch" over `names` (one per line), stopped with
// the current thread's request.
os::ChildRun start_batch(const RepoLocation& location, std::string names) {
  os::ChildRunOptions options;
  options.time_limit = std::chrono::seconds(GIT_TIME_LIMIT_SECS);
  options.use_cancel_flag = true;
  options.stdin_bytes = std::move(names);
  options.stderr_keep_bytes = std::nullopt;
  return os::ChildRun(git_command(location, {"cat-file", "--batch"}), std::move(options));
}

// A reply's content as the entry's text: none for a binary file, invalid
// UTF-8 replaced (text that is valid already is kept without a copy).
std::optional<std::string> as_text(std::optional<std::string> content) {
  if (!content || looks_binary(*content)) return std::nullopt;
  if (!base::is_valid_utf8(*content)) return base::lossy_utf8(*content);
  return content;
}

// One cat-file run over the names `name_of` gives (nothing: the entry is
// absent without asking git), with read_blobs_at's contract.
template <typename NameOf>
std::vector<std::optional<std::string>> read_named(const RepoLocation& location, std::size_t count,
                                                   NameOf name_of, std::uint64_t limit,
                                                   std::uint64_t byte_budget) {
  std::vector<std::optional<std::string>> out(count);
  // Only sendable names go to git; `asked` maps each reply back to its entry.
  std::vector<std::size_t> asked;
  asked.reserve(count);
  std::string names;
  for (std::size_t i = 0; i < count; ++i) {
    if (!name_of(i, names)) continue;
    asked.push_back(i);
    names += '\n';
  }
  if (asked.empty()) return out;

  BatchReplyReader reader(asked.size(), limit, byte_budget);
  {
    GitPermit permit = acquire_git_permit(limiter_for_current_thread(), location.work_tree);
    try {
      os::ChildRun run = start_batch(location, std::move(names));
      // Stops git at once when its output can no longer be trusted or is not
      // wanted yet; its exit status says nothing the replies did not.
      run.finish([&reader](std::string_view bytes) { return reader.feed(bytes) || reader.complete(); });
    } catch (const os::ProcessError&) {
      // Not started, killed at the limit or cancelled: what was read stands.
    }
  }

  std::vector<std::optional<std::string>>& raw = reader.entries();
  std::size_t settled = count;
  if (reader.budget_reached()) {
    // Resume after the last reply read: every entry up to it is settled.
    settled = asked[raw.size() - 1] + 1;
  }
  for (std::size_t k = 0; k < raw.size(); ++k) out[asked[k]] = as_text(std::move(raw[k]));
  out.resize(settled);
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> read_blobs_at(const RepoLocation& location,
                                                      std::string_view revision,
                                                      std::span<const std::string> paths,
                                                      std::uint64_t limit,
                                                      std::uint64_t byte_budget) {
  if (paths.empty() || !sendable(revision)) return std::vector<std::optional<std::string>>(paths.size());
  auto name_of = [&](std::size_t i, std::string& names) {
    if (!sendable(paths[i])) return false;
    names.append(revision);
    names += ':';
    names.append(paths[i]);
    return true;
  };
  return read_named(location, paths.size(), name_of, limit, byte_budget);
}

std::vector<std::optional<std::string>> read_blobs_by_id(const RepoLocation& location,
                                                         std::span<const std::string> ids,
                                                         std::uint64_t limit,
                                                         std::uint64_t byte_budget) {
  auto name_of = [&](std::size_t i, std::string& names) {
    // Anything but a plain id could name another object than the one meant.
    if (!base::is_full_object_id(ids[i])) return false;
    names.append(ids[i]);
    return true;
  };
  return read_named(location, ids.size(), name_of, limit, byte_budget);
}

namespace {

// One cat-file run inflates on one core, which for a large tree takes about
// three times as long as git grep's threaded read; a long list is dealt out in
// blocks to a few runs side by side instead, and handed on in order.
constexpr std::size_t kDealtBlock = 64;        // ids in a row that go to one run
constexpr std::size_t kIdsPerExtraRun = 512;   // a shorter list is read by one run
constexpr std::size_t kMostRuns = 4;
// How far the runs may read ahead of the reader that takes the entries.
constexpr std::size_t kAheadEntries = 2048;
constexpr std::uint64_t kAheadBytes = 8ull << 20;

// The entries of every run, handed on in the order of the list.
class InOrder {
 public:
  InOrder(std::size_t count, std::size_t runs)
      : slots_(count), ready_(count, false), ended_(runs, false), runs_(runs) {}

  std::size_t run_of(std::size_t position) const { return position / kDealtBlock % runs_; }

  // A run's next entry; waits while it is too far ahead. False once nothing
  // more is wanted.
  bool put(std::size_t position, std::optional<std::string> text) {
    std::unique_lock lock(mu_);
    // The entry wanted next is always let in, so the run that holds it never
    // waits on the others.
    changed_.wait(lock, [&] {
      return stopped_ || position == next_ ||
             (position < next_ + kAheadEntries && bytes_ < kAheadBytes);
    });
    if (stopped_) return false;
    bytes_ += text ? text->size() : 0;
    slots_[position] = std::move(text);
    ready_[position] = true;
    changed_.notify_all();
    return true;
  }

  // The run read no further: it ended, failed or was stopped.
  void run_ended(std::size_t run) {
    std::lock_guard lock(mu_);
    ended_[run] = true;
    changed_.notify_all();
  }

  // The entry at `position` (the next one), or nothing when its run ended
  // without it.
  std::optional<std::optional<std::string>> take(std::size_t position) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ready_[position] || ended_[run_of(position)]; });
    if (!ready_[position]) return std::nullopt;
    std::optional<std::string> text = std::move(slots_[position]);
    slots_[position].reset();
    bytes_ -= text ? text->size() : 0;
    next_ = position + 1;
    changed_.notify_all();
    return text;
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> slots_;
  std::vector<bool> ready_;
  std::vector<bool> ended_;
  const std::size_t runs_;
  std::size_t next_ = 0;
  std::uint64_t bytes_ = 0;
  bool stopped_ = false;
};

// How many runs read `count` ids: one per kIdsPerExtraRun, at most kMostRuns
// and half the processors (the matching that takes the texts needs the
// others), and each run past the first only with a permit free now, so a
// search never waits for more than one and never holds some while waiting.
std::vector<GitPermit> permits_for(const RepoLocation& location, std::size_t count) {
  GitLimiter& limiter = limiter_for_current_thread();
  std::vector<GitPermit> permits;
  permits.push_back(acquire_git_permit(limiter, location.work_tree));
  const std::size_t processors = runtime::online_processors().value_or(1);
  const std::size_t wanted = std::min({kMostRuns, std::max<std::size_t>(2, processors / 2),
                                       (count + kIdsPerExtraRun - 1) / kIdsPerExtraRun});
  while (permits.size() < wanted) {
    GitPermit extra = limiter.try_acquire(location.work_tree.native());
    if (!extra.held()) break;
    permits.push_back(std::move(extra));
  }
  return permits;
}

}  // namespace

std::size_t stream_blobs_by_id(const RepoLocation& location, std::span<const std::string> ids,
                               std::uint64_t limit,
                               const std::function<bool(std::optional<std::string>)>& take) {
  std::vector<std::size_t> asked;
  asked.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (base::is_full_object_id(ids[i])) asked.push_back(i);
  }
  std::size_t handed = 0;  // entries given to `take`
  bool stopped = false;
  // Entries up to `upto` (exclusive) that git was not asked for are absent.
  auto skip_to = [&](std::size_t upto) {
    while (!stopped && handed < upto) {
      stopped = !take(std::nullopt);
      ++handed;
    }
  };
  if (!asked.empty()) {
    std::vector<GitPermit> permits = permits_for(location, asked.size());
    const std::size_t runs = permits.size();
    InOrder in_order(asked.size(), runs);
    // Each run's share: the positions (in `asked`) of its blocks, and their names.
    std::vector<std::vector<std::size_t>> shares(runs);
    std::vector<std::string> names(runs);
    for (std::size_t p = 0; p < asked.size(); ++p) {
      const std::size_t run = in_order.run_of(p);
      shares[run].push_back(p);
      names[run].append(ids[asked[p]]);
      names[run] += '\n';
    }
    // The runs stop with the request, as a run on this thread would.
    const std::optional<CancelFlag> flag = runtime::current_cancel_flag();
    // Nothing may leave a reader thread: a run that failed to start, was
    // killed at its limit or cancelled, or ran out of memory ends early, and
    // what it handed on stands.
    auto read_share = [&](std::size_t run) {
      try {
        runtime::with_cancel_flag(flag, [&] {
          const std::vector<std::size_t>& share = shares[run];
          BatchReplyReader reader(share.size(), limit, UINT64_MAX);
          std::size_t drained = 0;  // replies handed on
          os::ChildRun child = start_batch(location, std::move(names[run]));
          child.finish([&](std::string_view bytes) {
            const bool more = reader.feed(bytes);
            std::vector<std::optional<std::string>>& raw = reader.entries();
            for (; drained < raw.size(); ++drained) {
              if (!in_order.put(share[drained], as_text(std::move(raw[drained])))) return false;
            }
            // A complete reply lets git end on its own.
            return more || reader.complete();
          });
        });
      } catch (...) {
      }
      in_order.run_ended(run);
    };
    std::vector<std::thread> readers;
    readers.reserve(runs);
    {
      // Every run is stopped and joined however the taking ends.
      struct JoinAll {
        InOrder& in_order;
        std::vector<std::thread>& readers;
        ~JoinAll() {
          in_order.stop();
          for (std::thread& t : readers) t.join();
        }
      } join_all{in_order, readers};
      for (std::size_t run = 0; run < runs; ++run) {
        try {
          readers.emplace_back(read_share, run);
        } catch (const std::system_error&) {
          in_order.run_ended(run);  // its share is unread, as if git had failed
        }
      }
      for (std::size_t p = 0; p < asked.size() && !stopped; ++p) {
        skip_to(asked[p]);
        if (stopped) break;
        std::optional<std::optional<std::string>> entry = in_order.take(p);
        if (!entry) return handed;  // a run ended early: the rest is unread
        stopped = !take(std::move(*entry));
        ++handed;
      }
    }
    if (stopped) return handed;
  }
  skip_to(ids.size());
  return handed;
}

std::unordered_map<std::string, std::string> tree_blob_ids(const RepoLocation& location,
                                                           std::string_view revision) {
  // git runs at the work tree's top, so the paths are the whole tree's.
  std::vector<std::string> args = {"ls-tree", "-r", "-z"};
  append_revisions(args, {revision});
  const std::string output = run_ok(location, args);
  std::unordered_map<std::string, std::string> ids;
  std::string_view rest(output);
  // Each entry: "<mode> <type> <id>\t<path>" ended by a NUL.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view head = entry.substr(0, tab);
    const std::size_t type_at = head.find(' ');
    const std::size_t id_at = head.rfind(' ');
    if (type_at == std::string_view::npos || id_at == type_at) continue;
    if (head.substr(type_at + 1, id_at - type_at - 1) != "blob") continue;
    ids.emplace(entry.substr(tab + 1), head.substr(id_at + 1));
  }
  return ids;
}

}  // namespace qm::git
