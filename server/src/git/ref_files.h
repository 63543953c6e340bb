#pragma once
// One ref read from a checkout's files, the way git itself finds it (the loose
// file, then packed-refs), with no git process: what a request reads to learn
// where a branch points now. A branch that moved is seen at once, since
// nothing is kept between calls.
//
// Every answer is either certain or "ask git": a name outside the plain form,
// a symbolic ref, a tag where a commit is asked for, a reftable repository, an
// unreadable or oversized file all give nothing, and the caller runs git as
// before. Stateless; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::git {

// Most bytes of packed-refs read; a larger file is left to git.
inline constexpr std::uint64_t kMaxPackedRefsBytes = 64ull << 20;

enum class RefPresence { Found, Absent, Unknown };

struct RefRead {
  RefPresence presence = RefPresence::Unknown;
  std::string id;  // when Found
};

// The full ref `full_name` ("refs/heads/main") of the checkout `checkout`.
RefRead read_ref_from_files(const std::filesystem::path& checkout, std::string_view full_name);

// The commit a revision names when git would read it as a local or
// remote-tracking branch, following git's order for a short name (the name in
// the git directory, then refs/, refs/tags/, refs/heads/, refs/remotes/ and
// refs/remotes/{name}/HEAD). Absent: git would find no ref of that name (it
// then reads it as an object id, or fails); Unknown whenever git must decide.
RefRead branch_tip_in_files(const std::filesystem::path& checkout, std::string_view name);
// The object a revision names when git reads it as a ref, by the same order
// and with the same Absent and Unknown answers, but for any ref: a tag too,
// whose object may be a tag to peel. `branch` says that the id is a branch's,
// so a commit.
struct RefTarget {
  RefRead read;
  bool branch = false;
};
RefTarget ref_target_in_files(const std::filesystem::path& checkout, std::string_view name);
// The Found id of branch_tip_in_files, else nothing.
std::optional<std::string> branch_tip_from_files(const std::filesystem::path& checkout,
                                                 std::string_view name);

// True for a name git could read as a ref without any revision syntax: ASCII
// letters, digits and "-", "_", ".", "/", "+", no "..", "//", "@{", no part
// beginning with "." and none ending with ".lock", not beginning with "-".
bool plain_ref_name(std::string_view name);

}  // namespace qm::git
