#include "git/blob_batch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/decimal.h"
#include "base/utf8.h"
#include "git/command.h"
#include "git/files.h"
#include "git/limiter.h"
#include "os/child_run.h"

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
    GitPermit permit = acquire_git_permit(limiter_for_current_thread());
    os::ChildRunOptions options;
    options.time_limit = std::chrono::seconds(GIT_TIME_LIMIT_SECS);
    options.use_cancel_flag = true;
    options.stdin_bytes = std::move(names);
    options.stderr_keep_bytes = std::nullopt;
    try {
      os::ChildRun run(git_command(location, {"cat-file", "--batch"}), std::move(options));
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
  for (std::size_t k = 0; k < raw.size(); ++k) {
    std::optional<std::string>& content = raw[k];
    if (!content || looks_binary(*content)) continue;
    out[asked[k]] = base::lossy_utf8(*content);
    content.reset();
  }
  out.resize(settled);
  return out;
}

bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
    if (!is_object_id(ids[i])) return false;
    names.append(ids[i]);
    return true;
  };
  return read_named(location, ids.size(), name_of, limit, byte_budget);
}

std::size_t stream_blobs_by_id(const RepoLocation& location, std::span<const std::string> ids,
                               std::uint64_t limit,
                               const std::function<bool(std::optional<std::string>)>& take) {
  std::vector<std::size_t> asked;
  asked.reserve(ids.size());
  std::string names;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!is_object_id(ids[i])) continue;
    asked.push_back(i);
    names.append(ids[i]);
    names += '\n';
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
    BatchReplyReader reader(asked.size(), limit, UINT64_MAX);
    std::size_t drained = 0;  // replies handed over
    GitPermit permit = acquire_git_permit(limiter_for_current_thread());
    os::ChildRunOptions options;
    options.time_limit = std::chrono::seconds(GIT_TIME_LIMIT_SECS);
    options.use_cancel_flag = true;
    options.stdin_bytes = std::move(names);
    options.stderr_keep_bytes = std::nullopt;
    try {
      os::ChildRun run(git_command(location, {"cat-file", "--batch"}), std::move(options));
      run.finish([&](std::string_view bytes) {
        const bool more = reader.feed(bytes);
        std::vector<std::optional<std::string>>& raw = reader.entries();
        for (; drained < raw.size() && !stopped; ++drained) {
          skip_to(asked[drained]);
          if (stopped) break;
          std::optional<std::string> content = std::move(raw[drained]);
          raw[drained].reset();
          if (content && looks_binary(*content)) content.reset();
          if (content) content = base::lossy_utf8(*content);
          stopped = !take(std::move(content));
          ++handed;
        }
        // A complete reply lets git end on its own.
        return !stopped && (more || reader.complete());
      });
    } catch (const os::ProcessError&) {
      // Not started, killed at the limit or cancelled: what was handed stands.
    }
    if (stopped || !reader.complete()) return handed;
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
