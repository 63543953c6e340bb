#include "cache/size_estimates.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

namespace qm::cache {

namespace {

// Requests from this size up are mapped pages of their own (the allocator's
// default threshold).
constexpr std::size_t kMappedFrom = 128 * 1024;
constexpr std::size_t kPage = 4096;

// What the allocator takes for a request of `n` bytes on a 64-bit build: one
// header word, rounded up to 16 bytes, at least 32; a large request is whole
// pages. Counting requests alone undercounts small strings twice over.
std::size_t block(std::size_t n) {
  if (n == 0) return 0;
  if (n >= kMappedFrom) return (n + 16 + kPage - 1) / kPage * kPage;
  return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}

// A short string lives inside its object; a longer one in a block of its
// capacity plus the terminator.
const std::size_t kInlineChars = std::string().capacity();

std::size_t text_heap(const std::string& s) {
  return s.capacity() > kInlineChars ? block(s.capacity() + 1) : 0;
}

std::size_t text_heap(const std::optional<std::string>& s) { return s ? text_heap(*s) : 0; }

// The same for text that will be copied into a string of its own length.
std::size_t copied_text_heap(std::string_view s) {
  return s.size() > kInlineChars ? block(s.size() + 1) : 0;
}

template <class T>
std::size_t array_heap(const std::vector<T>& v) {
  return block(v.capacity() * sizeof(T));
}

std::size_t texts_heap(const std::vector<std::string>& texts) {
  std::size_t size = array_heap(texts);
  for (const std::string& t : texts) size += text_heap(t);
  return size;
}

std::size_t row_heap(const diff::Row& row) {
  std::size_t size = text_heap(row.b);
  if (const auto* plain = std::get_if<std::string>(&row.t)) {
    size += text_heap(*plain);
  } else {
    const auto& pieces = std::get<std::vector<diff::Segment>>(row.t);
    size += array_heap(pieces);
    for (const diff::Segment& piece : pieces) size += text_heap(piece.text);
  }
  return size;
}

std::size_t commit_heap(const git::CommitInfo& c) {
  return text_heap(c.sha) + text_heap(c.short_id) + text_heap(c.author) + text_heap(c.date) +
         text_heap(c.subject) + text_heap(c.body) + texts_heap(c.parents);
}

std::size_t diff_set_heap(const diff::DiffSet& diff) {
  return array_heap(diff.files) + files_size_estimate(diff.files) + texts_heap(diff.added_folders);
}

// The cache's own record of one value: the value's object and the shared
// pointer's count in one block, then 288 for the list node with the key (a
// key of two commit ids fits), the index node and its share of the index's
// bucket array, which holds up to about two slots per entry.
template <class V>
constexpr std::size_t kEntry = (sizeof(V) + 16 + 15) / 16 * 16 + 288;

}  // namespace

std::size_t file_size_estimate(const diff::DiffFile& file) {
  std::size_t size = text_heap(file.path) + text_heap(file.old_path) + array_heap(file.rows);
  for (const diff::Row& row : file.rows) size += row_heap(row);
  return size;
}

std::size_t files_size_estimate(std::span<const diff::DiffFile> files) {
  std::size_t size = 0;
  for (const diff::DiffFile& file : files) size += file_size_estimate(file);
  return size;
}

std::size_t range_diff_size_estimate(const git::RangeDiff& value) {
  std::size_t size = kEntry<git::RangeDiff> + diff_set_heap(value.diff) +
                     array_heap(value.commits) + text_heap(value.head_short) +
                     text_heap(value.base_short);
  for (const git::CommitInfo& c : value.commits) size += commit_heap(c);
  return size;
}

std::size_t commit_diff_size_estimate(const git::CommitDiff& value) {
  return kEntry<git::CommitDiff> + diff_set_heap(value.diff) + commit_heap(value.commit) +
         text_heap(value.parent) + text_heap(value.parent_short);
}

std::size_t snapshot_size_estimate(const diff::DiffSet& diff, std::string_view snapshot_at) {
  return kEntry<git::WorkingSnapshot> + diff_set_heap(diff) + copied_text_heap(snapshot_at);
}

std::size_t tree_size_estimate(const git::TreeListing& value) {
  return kEntry<git::TreeListing> + texts_heap(value.paths);
}

std::size_t blob_size_estimate(const BlobValue& value) {
  return kEntry<BlobValue> + text_heap(value.text);
}

std::size_t blame_size_estimate(const git::BlameMap& value) {
  // A node holds the link, the pair and, in some libraries, the key's hash.
  constexpr std::size_t kNode = 2 * sizeof(void*) + sizeof(git::BlameMap::value_type);
  std::size_t size = kEntry<git::BlameMap> + block(value.bucket_count() * sizeof(void*)) +
                     value.size() * block(kNode);
  for (const auto& [line, commit] : value) size += text_heap(commit);
  return size;
}

}  // namespace qm::cache
