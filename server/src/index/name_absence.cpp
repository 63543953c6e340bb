/*
 * Keeps an in-memory map from a source key and a name to hashed path and stamp pairs, so a lookup
 * can skip files already found to lack that name. Callers take a stamp and check that it has
 * settled; remember() stores it, and known_absent() later compares it with a fresh one. One mutex
 * guards the map, the recency list and the byte count, which must change together.
 */
#include "index/name_absence.h"

#include <sys/stat.h>

#include <functional>

#include "base/bit_mix.h"

namespace qm::index::tags {
namespace {

// Enough for a few dozen names over a tree of git's size.
constexpr std::size_t kSharedBudget = 8u << 20;
// One remembered file: the map's node, bucket and the two hashes.
constexpr std::size_t kFileCost = 48;
constexpr std::size_t kEntryCost = 128;
constexpr std::int64_t kSettleNs = 1'000'000'000;

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would share an
// entry.
std::string key_of(std::string_view source_key, std::string_view name) {
  std::string key(source_key);
  key += '\0';
  key.append(name);
  return key;
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::string& root, std::string_view path) {
  std::string full = root;
  if (!full.empty() && full.back() != '/') full += '/';
  full.append(path);
  struct stat st {};
  // lstat does not follow a link, so a link fails the regular-file test here.
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.size = st.st_size;
  stamp.mtime_ns = ns_of(st.st_mtim);
  stamp.ctime_ns = ns_of(st.st_ctim);
  stamp.inode = st.st_ino;
  return stamp;
}

// With now at 5.0 s, times of 4.0 s pass and 4.2 s fails; a time in the future fails too.
bool stamp_settled(const FileStamp& stamp, std::int64_t now_ns) {
  return stamp.ctime_ns <= now_ns - kSettleNs && stamp.mtime_ns <= now_ns - kSettleNs;
}

NameAbsence::NameAbsence(std::size_t budget_bytes) : budget_(budget_bytes) {}

NameAbsence& NameAbsence::shared() {
  static NameAbsence memory(kSharedBudget);
  return memory;
}

std::uint64_t NameAbsence::path_hash(std::string_view path) {
  return base::mix_bits(std::hash<std::string_view>{}(path) ^ (path.size() << 48));
}

// Each field is mixed in after the previous ones are scrambled, so swapping the two times gives a
// different hash.
std::uint64_t NameAbsence::stamp_hash(const FileStamp& stamp) {
  std::uint64_t h = base::mix_bits(static_cast<std::uint64_t>(stamp.size) + 0x9e3779b97f4a7c15ULL);
  h = base::mix_bits(h ^ static_cast<std::uint64_t>(stamp.mtime_ns));
  h = base::mix_bits(h ^ static_cast<std::uint64_t>(stamp.ctime_ns));
  return base::mix_bits(h ^ stamp.inode);
}

// The key counts twice because both the map and the recency list hold a copy.
std::size_t NameAbsence::cost(const std::string& key, const Files& files) {
  return kEntryCost + 2 * key.size() + files.size() * kFileCost +
         files.bucket_count() * sizeof(void*);
}

std::vector<bool> NameAbsence::known_absent(std::string_view source_key, std::string_view name,
                                            std::span<const std::string> paths,
                                            std::span<const FileStamp> stamps) {
  std::vector<bool> out(paths.size(), false);
  const std::string key = key_of(source_key, name);
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  lru_.splice(lru_.begin(), lru_, it->second.age);
  const Files& files = it->second.files;
  // The two spans run in parallel: `stamps` needs an entry for each path.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto file = files.find(path_hash(paths[i]));
    out[i] = file != files.end() && file->second == stamp_hash(stamps[i]);
  }
  return out;
}

void NameAbsence::remember(std::string_view source_key, std::string_view name,
                           std::span<const Absent> files) {
  if (files.empty()) return;
  std::string key = key_of(source_key, name);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    lru_.push_front(key);
    it = entries_.emplace(std::move(key), Entry{{}, lru_.begin()}).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.age);
    // The cost depends on the file and bucket counts, so the old cost comes off before the inserts
    // and the new one goes on after them.
    bytes_ -= cost(it->first, it->second.files);
  }
  for (const Absent& file : files) {
    it->second.files.insert_or_assign(path_hash(file.path), stamp_hash(file.stamp));
  }
  bytes_ += cost(it->first, it->second.files);
  evict_locked();
}

void NameAbsence::evict_locked() {
  // The entry just written sits at the front and goes last, but it goes too if it exceeds the
  // budget alone.
  while (bytes_ > budget_ && !lru_.empty()) {
    const auto it = entries_.find(lru_.back());
    bytes_ -= cost(it->first, it->second.files);
    entries_.erase(it);
    lru_.pop_back();
  }
}

std::size_t NameAbsence::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace qm::index::tags
