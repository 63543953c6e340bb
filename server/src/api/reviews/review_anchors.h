#pragma once
// Pinning the comments an agent sends by file, side and line to the text of
// those lines, as a page pins the comments a person writes: `anchor_text` is
// the named line, `anchor_ctx` up to 15 lines on either side, so a client can
// show the comment in place and flag it orphaned once the text moves.
//
// Runs on the caller's blocking job; reads files through the view's file
// reader, touches no table, and gives all records or one error (nothing to
// undo). Every file is read before any comment is checked, so a read error
// wins over every check; each path is read at most once, and only when some
// comment needs its text. The reading pass keeps per file only its line count
// and the lines some window needs, then drops the text: a body naming 500
// files of 4 MiB must not pin them all at once.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/repo_state.h"
#include "base/view.h"
#include "http/json_body.h"
#include "store/comments.h"
#include "views/view_ref.h"

namespace qm::api::review_handlers {

// One comment as an agent sends it.
struct SubmitComment {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string file;
  std::optional<std::string> side;  // "new", "old", "ctx", "file"; absent: by `line`
  std::optional<std::int64_t> line;
  std::string body;
  std::optional<std::string> anchor_text;
  static SubmitComment from_json(http::JsonObjectReader& r);
};

// Calls `visit` with each line of `text`, in order, without its line ending:
// one final LF (with a CR before it) or lone CR is dropped, the rest is cut at
// every LF, and one CR is dropped from the end of each piece. "" has no lines.
void visit_lines(std::string_view text, const std::function<void(std::string_view)>& visit);
std::vector<std::string_view> split_lines(std::string_view text);

// What the reading pass keeps of one file.
struct FileLines {
  std::int64_t count = 0;
  std::map<std::int64_t, std::string> kept;  // by 1-based number
};
using LinesByPath = std::map<std::string, FileLines, std::less<>>;

// Appends the context entry of line n (kept): {"kind":"ctx","new_line":n,
// "old_line":null,"text":…}, keys in ascending byte order as stored contexts are.
void context_line(std::string& out, const FileLines& lines, std::int64_t n);

// Checks one comment and makes its record, in this order: the body (blank:
// "comment body cannot be empty"), the side ("unknown side '{side}' — use new,
// old, ctx or file"), the side's needs ("{file}: an 'old' side comment needs
// both 'line' and 'anchor_text'", "{file}: 'line' must be 1 or greater",
// "{file}: line {n} is past the end of the file ({N} lines)"). All 400.
store::NewComment build_anchor(SubmitComment comment, const LinesByPath& lines, const View& view);

// Gives the text of one file of the view, or throws the reply's ApiError.
using ViewFileReader = std::function<std::string(const std::string& path)>;

// The reading pass through `read`, then build_anchor for each comment in order.
std::vector<store::NewComment> anchor_comments(std::vector<SubmitComment> comments,
                                               const View& view, const ViewFileReader& read);

// anchor_comments over the view's files (views/view_file.h), each at most
// `limit` bytes.
std::vector<store::NewComment> anchor_from_file(const state::RepoState& repo,
                                                const views::ResolvedView& view,
                                                std::vector<SubmitComment> comments,
                                                std::uint64_t limit);

}  // namespace qm::api::review_handlers
