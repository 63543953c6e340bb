#pragma once
// The stored form of a comment's anchor_ctx: compact JSON text of one array,
// written by the server's JSON writer (no white space, object keys in
// ascending byte order, at most 128 levels of nesting).
//
// A list of thousands of comments with wide contexts spends most of its time
// parsing and rewriting these texts, so a read copies the stored text as it is
// once one validating pass has found it in exactly that form. A row that fails
// the pass (written by an older version, edited by hand) is parsed and written
// again; one that is not JSON, not an array, or nests deeper than 128 levels
// reads as "[]", so that one odd row can neither fail nor crash every list.
#include <string>
#include <string_view>

namespace qm::store {

inline constexpr int kAnchorCtxMaxDepth = 128;

// True when `text` is a JSON array in the form described above: nothing
// outside the value, strings escaped as the writer escapes them and valid
// UTF-8, keys without escapes in strictly ascending byte order, integers of at
// most 18 digits and no other numbers.
bool is_canonical_json_array(std::string_view text);

// The text a Comment carries for a stored anchor_ctx: the stored text when it
// is canonical, else the array re-written compact with sorted keys, else "[]".
std::string read_anchor_ctx(std::string_view stored);
// The same into `out`, reusing its room.
void assign_anchor_ctx(std::string_view stored, std::string& out);

}  // namespace qm::store
