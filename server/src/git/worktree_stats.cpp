#include "git/worktree_stats.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "git/command.h"
#include "git/diff_run.h"
#include "git/history.h"
#include "os/beneath.h"
#include "os/child_run.h"
#include "runtime/log.h"

namespace qm::git {
namespace {

constexpr std::string_view kLogTarget = "veld_mark::git::diff";

// A count of "--numstat"; 0 for git's "-" of a binary file and anything unreadable.
std::uint64_t parse_count(std::string_view s) {
  return base::parse_decimal<std::uint32_t>(s).value_or(0);
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

// The index's line count of an indexed file; nothing when it has none or the
// query fails.
class IndexLines {
 public:
  explicit IndexLines(const IndexHandle& index) : repo_id_(index.repo_id) {
    if (sqlite3_prepare_v2(index.db,
                           "SELECT lines FROM repo_file WHERE repo_id = ?1 AND path = ?2 "
                           "AND indexed = 1",
                           -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~IndexLines() { sqlite3_finalize(stmt_); }
  IndexLines(const IndexLines&) = delete;
  IndexLines& operator=(const IndexLines&) = delete;

  std::optional<std::uint64_t> lookup(const std::string& path) {
    if (!stmt_) return std::nullopt;
    sqlite3_reset(stmt_);
    sqlite3_bind_int64(stmt_, 1, repo_id_);
    sqlite3_bind_text(stmt_, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    std::optional<std::uint64_t> lines;
    if (sqlite3_step(stmt_) == SQLITE_ROW) {
      lines =
          static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(stmt_, 0)));
    }
    sqlite3_reset(stmt_);
    return lines;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::int64_t repo_id_;
};

void warn_time(const std::filesystem::path& path, int error) {
  logging::warn(
      kLogTarget, "could not read branch activity timestamp",
      {{"path", path.string()},
       {"error", os::system_error_text(std::error_code(error, std::generic_category()))}});
}

// The modification time of `rel` in ms, or of the nearest folder above it that
// still exists (a deleted file is dated by the folder that held it).
std::optional<std::int64_t> touched_time(std::filesystem::path work_tree, const std::string& rel) {
  // Without a trailing "/", so the walk up from a deleted file recognises it.
  while (!work_tree.has_filename() && work_tree.has_relative_path()) {
    work_tree = work_tree.parent_path();
  }
  std::filesystem::path path = work_tree / rel;
  for (;;) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      const std::int64_t sec = st.st_mtim.tv_sec;
      if (sec < 0 || sec > std::numeric_limits<std::int64_t>::max() / 1000 - 1) {
        return std::nullopt;
      }
      return sec * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    const int error = errno;
    if (error != ENOENT) {
      warn_time(path, error);
      return std::nullopt;
    }
    if (path == work_tree) {
      warn_time(path, error);
      return std::nullopt;
    }
    if (!path.has_relative_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

std::uint32_t saturate(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

WorkingStat numstat(const git::RepoLocation& location, std::optional<IndexHandle> index) {
  const std::string base = git::head_or_empty_tree(location);
  // "--" after the base: a file named like the base must not be taken for it.
  const std::string out = git::decode_lossy(git::run_ok(
      location, {"diff", "--numstat", "-z", "-M", "--no-ext-diff", "--no-textconv", base, "--"}));

  std::uint64_t adds = 0, dels = 0, files = 0;
  std::vector<std::string> changed;
  const std::vector<std::string_view> pieces = split_nul(out);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const std::size_t tab1 = piece.find('\t');
    if (tab1 == std::string_view::npos) continue;
    const std::size_t tab2 = piece.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    std::string_view path = piece.substr(tab2 + 1);
    if (path.empty()) {
      // A rename: the old path and the new one follow as pieces of their own.
      path = i + 2 < pieces.size() ? pieces[i + 2] : std::string_view();
      i += 2;
    }
    if (!path.empty()) changed.emplace_back(path);
    ++files;
    adds += parse_count(piece.substr(0, tab1));
    dels += parse_count(piece.substr(tab1 + 1, tab2 - tab1 - 1));
  }

  // Only the untracked files the working diff lists: not a FIFO, a folder's
  // link, or a link that leaves the checkout or leads nowhere.
  const os::Folder work_tree(location.work_tree);
  std::vector<std::string> untracked;
  std::optional<IndexLines> indexed;
  if (index) indexed.emplace(*index);
  WorkingStat stat;
  for (std::string& path : untracked_files(location)) {
    const os::UniqueFd fd = open_untracked_file(work_tree, path);
    if (!fd) continue;
    if (untracked.size() == kMaxCountedUntracked) stat.partial = true;
    if (untracked.size() < kMaxCountedUntracked) {
      std::optional<std::uint64_t> lines;
      if (indexed) lines = indexed->lookup(path);
      adds += lines ? *lines : file_line_count(fd);
    }
    untracked.push_back(std::move(path));
  }
  files += untracked.size();

  const auto date = [&](const std::string& rel) {
    if (auto t = touched_time(location.work_tree, rel)) {
      stat.touched_at = std::max(stat.touched_at.value_or(*t), *t);
    }
  };
  std::for_each(changed.begin(), changed.end(), date);
  std::for_each(untracked.begin(), untracked.end(), date);
  stat.adds = saturate(adds);
  stat.dels = saturate(dels);
  stat.files_changed = saturate(files);
  return stat;
}

}  // namespace qm::git
