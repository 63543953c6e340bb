#pragma once
// Many files of one revision through a single "git cat-file --batch", instead
// of a git process (or two) per file. Built for code navigation, which reads
// hundreds of files of a commit per request.
//
// The contract: one entry per requested path, in order, each the file's text
// or nothing, and never another file's bytes. Whatever cannot be read is
// absent: a path missing at the revision, a folder, a file over the limit or
// binary (a NUL in its first 8000 bytes), a path holding a line feed, carriage
// return or NUL (git's batch input is line-based, so such a name would shift
// every later reply), a git that cannot start, is killed at its 120 s limit or
// by the request's cancellation, and every entry after a reply the reader
// cannot understand. Nothing is thrown.
//
// A run takes one permit of the current thread's limiter (limiter.h) and
// goes through the one child runner (os/child_run.h): own process group,
// registered while it runs, killed with its group when the thread's CancelFlag
// is set. The runner writes the names and reads the replies on the calling
// thread at once, so neither pipe can fill up and stall the other side.
// Stateless; run on blocking jobs, any number at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git/location.h"

namespace qm::git {

// Reads `paths` at `revision` (a commit id, or any revision git accepts that
// holds no line break). Stops early only for `byte_budget`: once the contents
// kept reach it, the entries read so far are returned (at least one) and the
// caller asks again for the rest. Without a budget the result has exactly
// paths.size() entries.
std::vector<std::optional<std::string>> read_blobs_at(
    const RepoLocation& location, std::string_view revision, std::span<const std::string> paths,
    std::uint64_t limit, std::uint64_t byte_budget = UINT64_MAX);

// The same reading with each file named by its blob id, as tree_blob_ids
// gives it; an entry that is not a plain object id is absent without asking
// git. No path is resolved in a tree, so a long list costs git only the reads.
std::vector<std::optional<std::string>> read_blobs_by_id(const RepoLocation& location,
                                                         std::span<const std::string> ids,
                                                         std::uint64_t limit,
                                                         std::uint64_t byte_budget = UINT64_MAX);

// The same reading streamed for a reader that works on the entries while the
// rest arrive: `take` gets each entry, in order, on the calling thread, and
// returning false stops git. A long list is read by up to four cat-file runs
// side by side, each on a thread of its own with the caller's cancel flag and
// a permit of the caller's limiter (past the first, only permits free at
// once); they read at most a few MiB ahead of `take`. Gives the number of
// entries handed over; fewer than ids.size() when stopped, or when a run
// failed or was cancelled (the entries from its first unread one on are
// unread).
std::size_t stream_blobs_by_id(const RepoLocation& location, std::span<const std::string> ids,
                               std::uint64_t limit,
                               const std::function<bool(std::optional<std::string>)>& take);

// The blob id of every file of `revision`'s whole tree by path, from one
// "git ls-tree -r" run; submodules and links to trees are left out. Throws
// GitError as run_ok does.
std::unordered_map<std::string, std::string> tree_blob_ids(const RepoLocation& location,
                                                           std::string_view revision);

// The reader of cat-file's batch replies, fed the output as it arrives. Each
// reply is a header line "<id> <type> <size>" then the object and a line feed,
// or "<name> missing". Raw bytes are kept (the text policy is applied by
// read_blobs_at); pure, so tests can feed it any bytes.
class BatchReplyReader {
 public:
  BatchReplyReader(std::size_t expected, std::uint64_t limit, std::uint64_t byte_budget);

  // Takes the next bytes of output. False once no more is wanted: every reply
  // read, a reply it cannot understand, or the budget reached.
  bool feed(std::string_view bytes);

  // The replies completed so far (nothing for an absent one), in order.
  std::vector<std::optional<std::string>>& entries() { return entries_; }
  // True when reading stopped because the kept contents reached the budget
  // (the entries so far are sound; the others were not asked for yet).
  bool budget_reached() const { return budget_reached_; }
  // True when a reply could not be understood (the entries so far are sound;
  // the others are absent).
  bool malformed() const { return malformed_; }
  bool complete() const { return entries_.size() == expected_; }

 private:
  enum class State { Header, Body, Skip, Done };
  void header_done();
  void finish_body();

  std::size_t expected_;
  std::uint64_t limit_;
  std::uint64_t budget_;
  std::uint64_t kept_ = 0;
  State state_ = State::Header;
  std::string header_;
  std::string body_;
  std::uint64_t remaining_ = 0;  // bytes of the body to read, or to skip
  bool keep_ = false;            // the body is the entry's content
  bool budget_reached_ = false;
  bool malformed_ = false;
  std::vector<std::optional<std::string>> entries_;
};

}  // namespace qm::git
