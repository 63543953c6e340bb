#include "index/tag_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/bit_mix.h"

namespace qm::index::tags {
namespace {

// Enough for every tag of a few thousand typical source files; a lookup over
// a larger tree parses what fell out again.
constexpr std::size_t kSharedBudget = 48u << 20;
// What an entry costs beyond its tags and names (map node, list node, vector).
constexpr std::size_t kEntryOverhead = 160;

}  // namespace

TagStore::TagStore(std::size_t budget_bytes) : budget_(budget_bytes) {}

TagStore& TagStore::shared() {
  static TagStore store(kSharedBudget);
  return store;
}

TagStore::Key TagStore::key_of(TagRow row, std::string_view content) {
  // Two independent lanes over 8-byte words; not a defence against contents
  // made to collide, which a reviewer's own checkout has no reason to hold.
  std::uint64_t a = 0x243f6a8885a308d3ULL ^ content.size();
  std::uint64_t b = 0x13198a2e03707344ULL + content.size();
  const char* p = content.data();
  std::size_t left = content.size();
  auto take = [&](std::uint64_t w) {
    a = std::rotl((a ^ w) * 0x9e3779b97f4a7c15ULL, 29);
    b = std::rotl((b + w) * 0xc2b2ae3d27d4eb4fULL, 31) ^ (w >> 7);
  };
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    take(w);
  }
  if (left > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, left);
    take(w ^ (static_cast<std::uint64_t>(left) << 59));
  }
  Key key;
  key.digest[0] = base::mix_bits(a ^ std::rotl(b, 17));
  key.digest[1] = base::mix_bits(b + 0x452821e638d01377ULL);
  key.length = content.size();
  key.row = row;
  return key;
}

std::optional<std::vector<Tag>> TagStore::named_locked(const Entry& entry,
                                                       std::string_view name) const {
  if (!entry.parsed) return std::nullopt;
  std::vector<Tag> out;
  for (const PackedTag& t : entry.tags) {
    if (std::string_view(entry.names).substr(t.name_at, t.name_size) != name) continue;
    Tag tag;
    tag.name = std::string(name);
    tag.kind = kinds_[t.kind];
    tag.is_definition = t.is_definition;
    tag.start_line = t.start_line;
    tag.end_line = t.end_line;
    tag.start_col = t.start_col;
    tag.end_col = t.end_col;
    out.push_back(std::move(tag));
  }
  return out;
}

TagStore::Entry TagStore::pack_locked(const std::optional<std::vector<Tag>>& tags) {
  Entry entry;
  entry.parsed = tags.has_value();
  if (tags) {
    entry.tags.reserve(tags->size());
    for (const Tag& tag : *tags) {
      PackedTag t;
      t.name_at = static_cast<std::uint32_t>(entry.names.size());
      t.name_size = static_cast<std::uint32_t>(tag.name.size());
      entry.names += tag.name;
      auto kind = std::find(kinds_.begin(), kinds_.end(), tag.kind);
      if (kind == kinds_.end()) kind = kinds_.insert(kinds_.end(), tag.kind);
      t.kind = static_cast<std::uint16_t>(kind - kinds_.begin());
      t.is_definition = tag.is_definition;
      t.start_line = tag.start_line;
      t.end_line = tag.end_line;
      t.start_col = tag.start_col;
      t.end_col = tag.end_col;
      entry.tags.push_back(t);
    }
  }
  entry.names.shrink_to_fit();
  entry.bytes = kEntryOverhead + entry.names.capacity() + entry.tags.capacity() * sizeof(PackedTag);
  return entry;
}

void TagStore::evict_locked() {
  while (bytes_ > budget_ && !lru_.empty()) {
    const auto it = entries_.find(lru_.back());
    bytes_ -= it->second.bytes;
    entries_.erase(it);
    lru_.pop_back();
  }
}

std::optional<std::vector<Tag>> TagStore::tags_named(TagRow row, std::string_view content,
                                                     std::string_view name) {
  // A tag's name is a slice of the content, so a content without the name has
  // no such tag; most files of a widened scan end here.
  if (!name.empty() && content.find(name) == std::string_view::npos) {
    return std::vector<Tag>{};
  }
  const Key key = key_of(row, content);
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.age);
      ++counts_.hits;
      return named_locked(it->second, name);
    }
  }
  const std::optional<std::vector<Tag>> tags = extract_tags_for_row(row, content);
  std::optional<std::vector<Tag>> out;
  if (tags) {
    out.emplace();
    for (const Tag& tag : *tags) {
      if (tag.name == name) out->push_back(tag);
    }
  }
  std::lock_guard lock(mu_);
  ++counts_.parses;
  if (entries_.contains(key)) return out;  // another thread kept it meanwhile
  Entry entry = pack_locked(tags);
  if (entry.bytes > budget_) return out;
  lru_.push_front(key);
  entry.age = lru_.begin();
  bytes_ += entry.bytes;
  entries_.emplace(key, std::move(entry));
  evict_locked();
  return out;
}

TagStore::Stats TagStore::stats() const {
  std::lock_guard lock(mu_);
  Stats s = counts_;
  s.entries = entries_.size();
  s.bytes = bytes_;
  return s;
}

}  // namespace qm::index::tags
