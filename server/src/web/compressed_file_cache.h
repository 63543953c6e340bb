#pragma once
// CompressedFileCache: compressed forms of front-end files, made once at the
// highest levels and kept, as those files change only with a new build. A form
// is found by the file's path, size, modification time and coding, so a file
// replaced in place is compressed anew and the forms of its old version age out.
//
// Bounded: only files up to `largest_file` bytes get a form, and the forms hold
// at most `budget` bytes in all, the least recently used dropped first. Making a
// form reads the whole file and compresses it at brotli's highest quality (about
// 0.3 s for a 200 KB script), so callers are blocking jobs. Thread-safe: callers
// that want the same form at once wait for one making of it, and at most two
// forms are made at a time, as each holds its file and encoder in memory.
#include <compare>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "web/compression.h"

namespace qm::web {

class CompressedFileCache {
 public:
  static constexpr std::size_t kDefaultBudget = 32u << 20;
  static constexpr std::uint64_t kDefaultLargestFile = 4u << 20;

  struct Key {
    std::string path;  // absolute
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    ContentCoding coding = ContentCoding::Gzip;
    auto operator<=>(const Key&) const = default;
  };

  explicit CompressedFileCache(std::size_t budget = kDefaultBudget,
                               std::uint64_t largest_file = kDefaultLargestFile);
  CompressedFileCache(const CompressedFileCache&) = delete;
  CompressedFileCache& operator=(const CompressedFileCache&) = delete;

  // The form for `key`, made from `fd` (open on that file) when there is none.
  // Nothing when the file is larger than `largest_file`, or when it cannot be
  // read as `key.size` bytes or changed while it was read; nothing is kept then.
  std::shared_ptr<const std::string> get(const Key& key, int fd);

  // How many forms were made so far, and the bytes held now.
  std::size_t made() const;
  std::size_t held_bytes() const;

 private:
  struct Entry;
  std::shared_ptr<const std::string> make(const Key& key, int fd);
  void evict_over_budget();  // with mu_ held

  const std::size_t budget_;
  const std::uint64_t largest_file_;
  std::counting_semaphore<2> making_{2};

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Entry>> entries_;
  std::list<Key> recent_;  // the made forms, most recently used first
  std::size_t held_ = 0;
  std::size_t made_ = 0;
};

}  // namespace qm::web
