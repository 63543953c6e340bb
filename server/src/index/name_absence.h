#pragma once
// What earlier lookups learnt about the files that hold no tag of a name (most
// of them lack its bytes; others only use it where the language's tags see
// nothing, as C calls), so a repeated definition or reference lookup reads
// none of them again. A file is remembered by its place (the source it is
// read from and its path) and by what identifies its content there: for a working-tree file its stat stamp
// (size, modification and status-change times, inode); a commit's file never
// changes, so the commit in the source's key is enough. Files that hold the
// name's tags are not remembered: they are read (and their tags served by
// the TagStore) anyway.
//
// A stamp is trusted only when the file's status changed at least a second
// before it was taken: within the file system's clock tick a second write of
// the same size can leave every field of the stamp as it was.
//
// Bounded by bytes; the least recently used name goes first. Thread-safe.
// The process-wide memory lives for the life of the process.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::index::tags {

// A working-tree file as stat sees it; all zero for a commit's file.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// Working-tree files whose text the code index holds without the name, with
// the stamp its file row has (inode 0: the index keeps none).
using IndexedAbsence = std::unordered_map<std::string, FileStamp>;

// The stamp of `root`/`path` now; nothing when it is not a regular file (a
// link is read through, so its own stamp says nothing of the content).
std::optional<FileStamp> stamp_of(const std::string& root, std::string_view path);

// Whether a stamp taken at `now_ns` (wall clock, ns) may stand for its content.
bool stamp_settled(const FileStamp& stamp, std::int64_t now_ns);

class NameAbsence {
 public:
  explicit NameAbsence(std::size_t budget_bytes);
  NameAbsence(const NameAbsence&) = delete;
  NameAbsence& operator=(const NameAbsence&) = delete;

  // The one the tag scan uses.
  static NameAbsence& shared();

  // For each path, true when a content read at that same stamp had no tag
  // named `name`.
  std::vector<bool> known_absent(std::string_view source_key, std::string_view name,
                                 std::span<const std::string> paths,
                                 std::span<const FileStamp> stamps);

  // Remembers that the file at `path`, at `stamp`, has no tag named `name`.
  struct Absent {
    std::string_view path;
    FileStamp stamp;
  };
  void remember(std::string_view source_key, std::string_view name, std::span<const Absent> files);

  std::size_t bytes() const;

 private:
  using Files = std::unordered_map<std::uint64_t, std::uint64_t>;  // path hash -> stamp hash
  struct Entry {
    Files files;
    std::list<std::string>::iterator age;  // in `lru_`, newest first
  };

  static std::uint64_t path_hash(std::string_view path);
  static std::uint64_t stamp_hash(const FileStamp& stamp);
  static std::size_t cost(const std::string& key, const Files& files);
  void evict_locked();

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // key: source key, NUL, name
  std::list<std::string> lru_;
  std::size_t bytes_ = 0;
};

}  // namespace qm::index::tags
