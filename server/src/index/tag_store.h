#pragma once
// The tags of file contents already parsed, so that definitions and
// references, which look at up to 2,000 files per request, parse a file again
// only when its content changed. An entry is keyed by the tag row and a
// 128-bit digest and the length of the content itself: the scan reads every
// file anyway (to skip those that cannot hold the name), and a content key
// serves the same entry to a working-tree file and the same blob in any
// commit, and can never hand out the tags of an older version of a file whose
// size and time stamp happen to stay the same.
//
// Bounded by bytes (the packed tags and their names): the least recently used
// entries go first. Thread-safe; the parse of a missing entry runs outside the
// lock, so two threads may parse one content at once and one result is kept.
// The process-wide store lives for the life of the process.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/tags.h"

namespace qm::index::tags {

class TagStore {
 public:
  explicit TagStore(std::size_t budget_bytes);
  TagStore(const TagStore&) = delete;
  TagStore& operator=(const TagStore&) = delete;

  // The one the scan uses.
  static TagStore& shared();

  // The tags of `content` (as extract_tags_for_row gives them) whose name is
  // `name`, in tag order; nothing when the content does not parse or the row
  // has no configuration. A content that does not hold `name` at all gives an
  // empty list without being parsed or kept.
  std::optional<std::vector<Tag>> tags_named(TagRow row, std::string_view content,
                                             std::string_view name);

  struct Stats {
    std::uint64_t parses = 0;  // contents parsed because no entry held them
    std::uint64_t hits = 0;
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  Stats stats() const;

 private:
  struct Key {
    std::uint64_t digest[2] = {0, 0};
    std::uint64_t length = 0;
    TagRow row = TagRow::C;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.digest[0]; }
  };
  // One tag without its strings: the name is a slice of the entry's `names`,
  // the kind an index into the store's kind texts.
  struct PackedTag {
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint32_t start_line = 0, end_line = 0, start_col = 0, end_col = 0;
    std::uint16_t kind = 0;
    bool is_definition = false;
  };
  struct Entry {
    bool parsed = false;  // false: the content did not parse
    std::string names;
    std::vector<PackedTag> tags;
    std::size_t bytes = 0;
    std::list<Key>::iterator age;  // in `lru_`, newest first
  };

  static Key key_of(TagRow row, std::string_view content);
  std::optional<std::vector<Tag>> named_locked(const Entry& entry, std::string_view name) const;
  Entry pack_locked(const std::optional<std::vector<Tag>>& tags);
  void evict_locked();

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> lru_;
  std::vector<std::string> kinds_;  // append-only: few distinct texts
  std::size_t bytes_ = 0;
  Stats counts_;
};

}  // namespace qm::index::tags
