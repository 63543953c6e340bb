/*
 * Finds the object a ref points at by reading files in the checkout's git directories, and gives
 * Unknown wherever those files do not settle the answer. A short name is first checked for its
 * form, then expanded into full names that are tried in turn until one is found or cannot be
 * decided. All candidates of one lookup share a PackedRefs object, while the public branch
 * functions narrow the same result further.
 */
#include "git/ref_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <vector>

#include "base/object_id.h"
#include "base/whitespace.h"
#include "git/location.h"
#include "os/regular_file.h"

namespace qm::git {
namespace {

// The most a loose ref file holds: an id and a line feed, or a symbolic ref.
constexpr std::uint64_t kMaxLooseRefBytes = 4096;

enum class EntryKind { Missing, File, Folder, Other };

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat st;
  // ENOTDIR counts as missing too: for "refs/heads/a/b" it means that "refs/heads/a" is a file.
  // Other errors, such as a denied permission, prove nothing about the ref and must not read as
  // absence. Since lstat does not follow links, a symbolic link comes out as Other.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR
                                                  ? EntryKind::Missing
                                                  : EntryKind::Other;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

// packed-refs, read at most once per lookup.
class PackedRefs {
 public:
  explicit PackedRefs(std::filesystem::path path) : path_(std::move(path)) {}

  RefRead find(std::string_view full_name) {
    if (!loaded_) load();
    if (unknown_) return {RefPresence::Unknown, {}};
    std::string_view rest(text_);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t space = line.find(' ');
      // This also passes over the lines that are not refs: a peeled "^id" line has no space, and
      // what follows the first space of the "# pack-refs" header is no ref name.
      if (space == std::string_view::npos || line.substr(space + 1) != full_name) continue;
      const std::string_view id = line.substr(0, space);
      if (!base::is_full_object_id(id)) return {RefPresence::Unknown, {}};
      return {RefPresence::Found, std::string(id)};
    }
    return {RefPresence::Absent, {}};
  }

 private:
  void load() {
    // Set before reading, so a failed load is not tried again and every later find on this object
    // gives the same Unknown.
    loaded_ = true;
    switch (entry_kind(path_)) {
      case EntryKind::Missing:
        // With no file the text stays empty, and find then answers Absent.
        return;
      case EntryKind::File:
        if (auto text = os::read_regular_file(path_, kMaxPackedRefsBytes)) {
          text_ = std::move(*text);
          return;
        }
        [[fallthrough]];
      default:
        unknown_ = true;
    }
  }

  std::filesystem::path path_;
  bool loaded_ = false;
  bool unknown_ = false;
  std::string text_;
};

// The loose file is read first because it overrides packed-refs, which may still hold an older id
// for the same ref. A loose file that cannot be used therefore gives Unknown and never falls back
// to the packed entry.
RefRead read_ref(const GitDirs& dirs, std::string_view full_name, PackedRefs& packed) {
  const std::filesystem::path loose = dirs.common_dir / std::filesystem::path(full_name);
  switch (entry_kind(loose)) {
    case EntryKind::File: {
      std::optional<std::string> text = os::read_regular_file(loose, kMaxLooseRefBytes);
      if (!text) return {RefPresence::Unknown, {}};
      const std::string_view id = base::trim_unicode_whitespace(*text);
      // A symbolic ref ("ref: ...") is left to git.
      if (!base::is_full_object_id(id)) return {RefPresence::Unknown, {}};
      return {RefPresence::Found, std::string(id)};
    }
    case EntryKind::Missing:
    case EntryKind::Folder:  // git finds no ref where a folder stands
      return packed.find(full_name);
    case EntryKind::Other:
      break;
  }
  return {RefPresence::Unknown, {}};
}

// Only a "reftable" entry known to be missing lets the files answer; one that cannot be examined
// gives nothing as well.
std::optional<GitDirs> file_refs_dirs(const std::filesystem::path& checkout) {
  std::optional<GitDirs> dirs = find_git_dir(checkout);
  // A reftable repository keeps no loose refs; only git reads it.
  if (!dirs || entry_kind(dirs->common_dir / "reftable") != EntryKind::Missing) return std::nullopt;
  return dirs;
}

}  // namespace

bool plain_ref_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
      name.back() == '.' || name == "@") {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '/' || c == '+' || c == '@';
    if (!ok) return false;
  }
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // The part is never empty here, which front() needs: empty names, leading or trailing slashes
    // and "//" were turned down above.
    if (part.front() == '.' || part.ends_with(".lock")) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

RefRead read_ref_from_files(const std::filesystem::path& checkout, std::string_view full_name) {
  // The name is joined to the git directory as a path, so one with ".." must be turned down before
  // a file is opened.
  if (!full_name.starts_with("refs/") || !plain_ref_name(full_name)) {
    return {RefPresence::Unknown, {}};
  }
  std::optional<GitDirs> dirs = file_refs_dirs(checkout);
  if (!dirs) return {RefPresence::Unknown, {}};
  PackedRefs packed(dirs->common_dir / "packed-refs");
  return read_ref(*dirs, full_name, packed);
}

RefTarget ref_target_in_files(const std::filesystem::path& checkout, std::string_view name) {
  const RefTarget kUnknown{{RefPresence::Unknown, {}}, false};
  // Forty or sixty-four hexadecimal digits are an object id to git before any ref.
  if (!plain_ref_name(name) || base::is_full_object_id(name)) return kUnknown;
  std::optional<GitDirs> dirs = file_refs_dirs(checkout);
  if (!dirs) return kUnknown;
  const std::string text(name);
  std::vector<std::string> order;
  if (name.starts_with("refs/")) {
    order = {text};
  } else {
    // A file of that name in the git directory (HEAD, FETCH_HEAD, ...) comes first.
    if (entry_kind(dirs->git_dir / text) != EntryKind::Missing ||
        entry_kind(dirs->common_dir / text) != EntryKind::Missing) {
      return kUnknown;
    }
    // The order decides between equal names: with both a tag and a branch called "main",
    // "refs/tags/main" is found first and the branch is not reached.
    order = {"refs/" + text, "refs/tags/" + text, "refs/heads/" + text, "refs/remotes/" + text,
             "refs/remotes/" + text + "/HEAD"};
  }
  PackedRefs packed(dirs->common_dir / "packed-refs");
  for (const std::string& full : order) {
    RefRead read = read_ref(*dirs, full, packed);
    if (read.presence == RefPresence::Absent) continue;
    // The search cannot go on past an undecided candidate, since it may exist and would then win
    // over any later one.
    if (read.presence == RefPresence::Unknown) return kUnknown;
    // Branches point at commits; anything else may need peeling.
    const bool branch = full.starts_with("refs/heads/") ||
                        (full.starts_with("refs/remotes/") && !full.ends_with("/HEAD"));
    return {std::move(read), branch};
  }
  return {{RefPresence::Absent, {}}, false};
}

RefRead branch_tip_in_files(const std::filesystem::path& checkout, std::string_view name) {
  RefTarget target = ref_target_in_files(checkout, name);
  // A ref found outside the branches gives Unknown and not Absent: the name does exist, but its id
  // may be that of a tag object instead of a commit.
  if (target.read.presence == RefPresence::Found && !target.branch) {
    return {RefPresence::Unknown, {}};
  }
  return std::move(target.read);
}

std::optional<std::string> branch_tip_from_files(const std::filesystem::path& checkout,
                                                 std::string_view name) {
  RefRead read = branch_tip_in_files(checkout, name);
  if (read.presence != RefPresence::Found) return std::nullopt;
  return std::move(read.id);
}

}  // namespace qm::git
