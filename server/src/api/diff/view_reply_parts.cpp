#include "api/diff/view_reply_parts.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "api/diff_json.h"
#include "api/diff/file_entries.h"
#include "git/diff_run.h"
#include "http/json_fields.h"
#include "views/cached_diffs.h"

namespace qm::api::diff {
namespace {

// Parts by the address of the diff they were written from. The weak pointer
// tells a live diff from a later one at the same address: a caller holds its
// diff, so an entry whose pointer has not expired is that diff's.
struct Written {
  std::weak_ptr<const git::RangeDiff> diff;
  std::shared_ptr<const ReplyParts> parts;
};

struct PartsMemory {
  std::mutex mu;
  std::unordered_map<const git::RangeDiff*, Written> by_diff;
};

PartsMemory& memory() {
  static PartsMemory kept;
  return kept;
}

ReplyParts write_parts(const git::RangeDiff& value) {
  ReplyParts parts;
  {
    json_fields::JsonObject obj{parts.files, false};
    json_fields::write_array_field(obj, "files", file_entries(value.diff.files), write_file_entry);
    if (!value.diff.added_folders.empty()) {
      json_fields::write_str_list_field(obj, "added_folders", value.diff.added_folders);
    }
    json_fields::write_usize_field(obj, "file_count", value.diff.files.size());
  }
  if (!value.commits.empty()) {
    json_fields::JsonObject obj{parts.commits, false};
    diff_json::write_commits_field(obj, value.commits);
  }
  parts.files.shrink_to_fit();
  parts.commits.shrink_to_fit();
  return parts;
}

// The heap the parts hold while kept: both texts, the shared record and its
// place in the memory, each block with the allocator's header.
std::size_t parts_heap(const ReplyParts& parts) {
  constexpr std::size_t kBlock = 16;
  return parts.files.capacity() + parts.commits.capacity() + 2 * kBlock + sizeof(ReplyParts) +
         4 * kBlock + sizeof(Written) + sizeof(void*) * 2;
}

}  // namespace

std::shared_ptr<const ReplyParts> range_reply_parts(
    const state::RepoState& repo, std::string_view base, std::string_view head,
    const std::shared_ptr<const git::RangeDiff>& value) {
  if (value->diff.truncated == qm::diff::Truncation::Timeout) {
    return std::make_shared<const ReplyParts>(write_parts(*value));
  }
  PartsMemory& kept = memory();
  {
    std::lock_guard lock(kept.mu);
    auto it = kept.by_diff.find(value.get());
    if (it != kept.by_diff.end() && !it->second.diff.expired()) return it->second.parts;
  }
  // Written without the lock; two requests may write the same parts at once.
  auto parts = std::make_shared<const ReplyParts>(write_parts(*value));
  {
    std::lock_guard lock(kept.mu);
    // Parts of diffs no longer held by anyone go with them.
    std::erase_if(kept.by_diff, [](const auto& entry) { return entry.second.diff.expired(); });
    kept.by_diff.insert_or_assign(value.get(), Written{value, parts});
  }
  views::charge_range_extra(repo, base, head, value, parts_heap(*parts));
  return parts;
}

}  // namespace qm::api::diff
