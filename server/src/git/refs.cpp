#include "git/refs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/object_id.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"

namespace qm::git {

using os::UniqueFd;

namespace detail {

// A loose ref or HEAD longer than this is nothing git wrote. The bound keeps a
// device or a huge file placed among the refs from ballooning a poll; such a
// HEAD sends the reading to git, which knows better.
constexpr std::size_t kMaxSmallFileBytes = 4096;

}  // namespace detail

namespace {

using base::is_object_id_or_abbreviation;
using detail::kMaxLooseDepth;
using detail::read_small_file;

bool ends_with_lock(std::string_view name) { return name.ends_with(".lock"); }

bool is_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
  }
  return true;
}

bool is_utf8(std::string_view text) { return is_ascii(text) || base::is_valid_utf8(text); }

}  // namespace

namespace detail {

// Opens only a regular file (symbolic links followed), checked before the
// open and again after it, and never blocks: a FIFO or a device among the refs
// or as HEAD must never stall the poller or be acted on by opening it.
UniqueFd open_for_reading(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return UniqueFd();
  return fd;
}

// One read of at most kMaxSmallFileBytes; nothing on an error or when there is
// more. A single read returns a whole small regular file, and the poller reads
// thousands of refs, so the read that would only report the end is left out.
std::optional<std::string> read_small_file(int dir_fd, const char* name) {
  UniqueFd fd = open_for_reading(dir_fd, name);
  if (!fd) return std::nullopt;
  char buffer[kMaxSmallFileBytes + 1];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) > kMaxSmallFileBytes) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace detail

namespace {

// Whether an entry of the open folder `dir_fd` is a folder, never following a
// link; nothing when that cannot be told.
std::optional<bool> entry_is_folder(int dir_fd, const ::dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

void append_ref_name(std::string& name, std::string_view raw) {
  name += '/';
  if (is_ascii(raw)) {
    name += raw;
  } else {
    name += base::lossy_utf8(raw);
  }
}

// `path` and `prefix` name the open folder `fd`; both are extended in place
// for each subfolder and restored before returning.
void walk_open_folder(UniqueFd fd, std::string& path, std::string& prefix, unsigned depth,
                      const detail::LooseFolderVisit& visit) {
  const std::vector<std::string> subfolders = visit(fd.get(), path, prefix);
  if (depth >= kMaxLooseDepth) return;
  const std::size_t path_size = path.size();
  const std::size_t prefix_size = prefix.size();
  for (const std::string& raw : subfolders) {
    // A link put in place of a listed folder since is not followed: no loop.
    UniqueFd child(
        ::openat(fd.get(), raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    path += '/';
    path += raw;
    append_ref_name(prefix, raw);
    walk_open_folder(std::move(child), path, prefix, depth + 1, visit);
    path.resize(path_size);
    prefix.resize(prefix_size);
  }
}

}  // namespace

void detail::list_loose_folder(int fd, const std::string& prefix,
                               std::map<std::string, std::string>& refs,
                               std::vector<std::string>& subfolders) {
  // The DIR stream takes a descriptor of its own, so `fd` stays the caller's.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return;
  }
  std::string name = prefix;
  while (dirent* entry = ::readdir(dir)) {
    const char* raw = entry->d_name;
    if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
    const std::optional<bool> folder = entry_is_folder(fd, *entry);
    if (!folder) continue;
    std::string_view raw_name(raw);
    // git never names a ref "*.lock"; such a file is a ref (or a folder of
    // refs) being written right now and must not show up as a branch.
    if (ends_with_lock(raw_name)) continue;
    if (*folder) {
      subfolders.emplace_back(raw_name);
    } else if (auto content = read_small_file(fd, raw)) {
      std::string_view id = base::trim_unicode_whitespace(*content);
      if (is_object_id_or_abbreviation(id)) {
        append_ref_name(name, raw_name);
        refs.insert_or_assign(name, std::string(id));
        name.resize(prefix.size());
      }
    }
  }
  ::closedir(dir);
}

void detail::walk_loose_refs(const std::filesystem::path& top, const std::string& prefix,
                             unsigned depth, const LooseFolderVisit& visit) {
  if (depth > kMaxLooseDepth) return;
  UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  std::string path = top.string();
  std::string name = prefix;
  walk_open_folder(std::move(fd), path, name, depth, visit);
}

void detail::parse_packed_refs(std::string_view text, std::map<std::string, std::string>& refs) {
  if (!is_utf8(text)) return;
  // git writes packed-refs sorted, so inserting next to the previous entry is
  // usually the right place and costs no search.
  auto hint = refs.begin();
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view id = line.substr(0, space);
    std::string_view name = line.substr(space + 1);
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/remotes/")) continue;
    if (!is_object_id_or_abbreviation(id)) continue;
    // A loose ref is newer than its packed entry.
    hint = std::next(refs.try_emplace(hint, std::string(name), id));
  }
}

namespace {

void read_packed_refs(const std::filesystem::path& common_dir,
                      std::map<std::string, std::string>& refs) {
  std::optional<std::string> text = os::read_regular_file(common_dir / "packed-refs", UINT64_MAX);
  if (text) detail::parse_packed_refs(*text, refs);
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view trim(std::string_view text) { return base::trim_unicode_whitespace(text); }

RefsSnapshot read_refs_with_git(const RepoLocation& location) {
  RefsSnapshot snapshot;
  // Lines and a space frame this listing safely: git lists no ref whose name
  // holds either (it skips such a ref with a warning).
  std::string listing =
      git::decode_lossy(git::run_ok(location, {"for-each-ref", "refs/heads", "refs/remotes",
                                               "--format=%(refname) %(objectname)"}));
  std::string_view rest(listing);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    snapshot.refs.insert_or_assign(std::string(line.substr(0, space)),
                                   std::string(line.substr(space + 1)));
  }
  snapshot.head = std::string(trim(git::run_stdout(location, {"rev-parse", "HEAD"})));
  std::string head_ref(trim(git::run_stdout(location, {"symbolic-ref", "-q", "HEAD"})));
  if (!head_ref.empty()) snapshot.head_ref = std::move(head_ref);
  return snapshot;
}

}  // namespace

void read_loose_refs(const std::filesystem::path& folder, const std::string& prefix,
                     std::map<std::string, std::string>& refs, unsigned depth) {
  detail::walk_loose_refs(folder, prefix, depth,
                          [&refs](int fd, const std::string&, const std::string& name) {
                            std::vector<std::string> subfolders;
                            detail::list_loose_folder(fd, name, refs, subfolders);
                            return subfolders;
                          });
}

std::optional<RefsSnapshot> read_refs_from_files(const GitDirs& dirs) {
  // A reftable repository keeps a stub HEAD and no loose refs; only git reads it.
  if (entry_exists(dirs.common_dir / "reftable")) return std::nullopt;
  std::optional<std::string> head_text = read_small_file(AT_FDCWD, (dirs.git_dir / "HEAD").c_str());
  if (!head_text) return std::nullopt;

  RefsSnapshot snapshot;
  read_loose_refs(dirs.common_dir / "refs" / "heads", "refs/heads", snapshot.refs, 0);
  read_loose_refs(dirs.common_dir / "refs" / "remotes", "refs/remotes", snapshot.refs, 0);
  read_packed_refs(dirs.common_dir, snapshot.refs);
  if (!detail::resolve_head(*head_text, snapshot)) return std::nullopt;
  return snapshot;
}

bool detail::resolve_head(std::string_view head_text, RefsSnapshot& snapshot) {
  if (!is_utf8(head_text)) return false;
  std::string_view head = trim(head_text);
  if (head.size() > 3 && head.starts_with("ref:")) {
    std::string target(trim(head.substr(4)));
    auto found = snapshot.refs.find(target);
    if (found != snapshot.refs.end()) snapshot.head = found->second;
    snapshot.head_ref = std::move(target);
  } else if (is_object_id_or_abbreviation(head)) {
    snapshot.head = std::string(head);
  } else {
    return false;
  }
  return true;
}

RefsSnapshot read_refs(const RepoLocation& location) {
  std::optional<GitDirs> dirs = location.git_dir
                                    ? std::optional<GitDirs>(resolve_commondir(*location.git_dir))
                                    : find_git_dir(location.work_tree);
  if (dirs) {
    if (std::optional<RefsSnapshot> snapshot = read_refs_from_files(*dirs)) {
      return std::move(*snapshot);
    }
  }
  return read_refs_with_git(location);
}

std::optional<std::string> strip_heads_prefix(const RefsSnapshot& snapshot) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (!snapshot.head_ref || !snapshot.head_ref->starts_with(kHeads)) return std::nullopt;
  return snapshot.head_ref->substr(kHeads.size());
}

}  // namespace qm::git
