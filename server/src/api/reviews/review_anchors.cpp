/*
 * Turns submitted comments into ones ready to store, with the commented line and its surroundings
 * attached. anchor_comments first gathers the lines wanted from each file, reads each such file
 * once and keeps just those lines and the total count; build_anchor then checks each comment
 * against them. Both passes must agree on which comments need a file. A refusal throws, so a batch
 * yields all of its comments or none.
 */
#include "api/reviews/review_anchors.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/api_error.h"
#include "base/whitespace.h"
#include "http/json_text.h"
#include "views/view_file.h"

namespace qm::api::review_handlers {
namespace {

constexpr std::int64_t kContextReach = 15;

// Needs the file's text: a line-addressed side, whatever the line's value.
bool reads_file(const SubmitComment& c) {
  // A missing side counts as "new", as in build_anchor; were the two to differ, build_anchor could
  // find no lines for the file.
  return c.line && (!c.side || *c.side == "new" || *c.side == "ctx");
}

struct Window {
  std::int64_t first;
  std::int64_t last;
};

// The lines a comment's window may need, before the file's length is known.
std::optional<Window> window_of(const SubmitComment& c) {
  if (!reads_file(c) || *c.line < 1) return std::nullopt;
  const std::int64_t line = *c.line;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Compared before adding, since the line comes from the request and line + 15 could overflow.
  return Window{std::max<std::int64_t>(1, line - kContextReach),
                line > max - kContextReach ? max : line + kContextReach};
}

FileLines keep_lines(std::string_view text, std::vector<Window> windows) {
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.first < b.first; });
  FileLines out;
  std::size_t w = 0;
  visit_lines(text, [&](std::string_view line) {
    const std::int64_t n = ++out.count;
    while (w < windows.size() && windows[w].last < n) ++w;
    if (w < windows.size() && windows[w].first <= n) out.kept.emplace(n, line);
  });
  return out;
}

[[noreturn]] void refuse(std::string text) { throw ApiError::bad_request(std::move(text)); }

}  // namespace

SubmitComment SubmitComment::from_json(http::JsonObjectReader& r) {
  SubmitComment c;
  c.file = r.required_name("file", http::NameKind::FilePath);
  c.side = r.optional_str("side");
  c.line = r.optional_i64("line");
  c.body = r.required_str("body");
  c.anchor_text = r.optional_str("anchor_text");
  return c;
}

// One closing line end is dropped, so "a\nb\n" gives two lines and a lone "\n" gives one empty
// line; empty text gives none. A "\r" in the middle of a line does not split it.
void visit_lines(std::string_view text, const std::function<void(std::string_view)>& visit) {
  if (text.empty()) return;
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n') || text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  while (true) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

// The views point into text and are valid only while its characters live.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  visit_lines(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

void context_line(std::string& out, const FileLines& lines, std::int64_t n) {
  out.append(R"({"kind":"ctx","new_line":)");
  json_fields::write_i64(out, n);
  out.append(R"(,"old_line":null,"text":)");
  json_fields::write_escaped_str(out, lines.kept.at(n));
  out.push_back('}');
}

store::NewComment build_anchor(SubmitComment comment, const LinesByPath& lines, const View& view) {
  store::NewComment out;
  out.body = std::string(base::trim_unicode_whitespace(comment.body));
  if (out.body.empty()) refuse("comment body cannot be empty");
  out.side = comment.side.value_or(comment.line ? "new" : "file");
  out.view = view;
  out.line = comment.line;
  // The client's text stands for an old or file comment; for new and ctx it is replaced below by
  // the line as read.
  out.anchor_text = comment.anchor_text.value_or("");
  out.anchor_ctx = "[]";
  const std::string& file = comment.file;

  if (out.side == "file") {
    out.line.reset();
  } else if (out.side == "old") {
    if (!out.line || out.anchor_text.empty()) {
      refuse(file + ": an 'old' side comment needs both 'line' and 'anchor_text'");
    }
  } else if (out.side == "new" || out.side == "ctx") {
    if (!out.line || *out.line < 1) refuse(file + ": 'line' must be 1 or greater");
    const auto found = lines.find(file);
    if (found == lines.end()) throw ApiError::internal("no lines were read for " + file);
    const FileLines& text = found->second;
    const std::int64_t n = *out.line;
    if (n > text.count) {
      refuse(file + ": line " + std::to_string(n) + " is past the end of the file (" +
             std::to_string(text.count) + " lines)");
    }
    // n is within the file and inside the window gathered for this comment, so the lookup finds
    // it.
    out.anchor_text = text.kept.at(n);
    out.anchor_ctx = "[";
    const std::int64_t last = std::min(text.count, n + kContextReach);
    for (std::int64_t i = std::max<std::int64_t>(1, n - kContextReach); i <= last; ++i) {
      if (out.anchor_ctx.size() > 1) out.anchor_ctx.push_back(',');
      context_line(out.anchor_ctx, text, i);
    }
    out.anchor_ctx.push_back(']');
  } else {
    refuse("unknown side '" + out.side + "' — use new, old, ctx or file");
  }
  // Moved last, since file refers to it in the lookup and the messages above.
  out.file = std::move(comment.file);
  return out;
}

std::vector<store::NewComment> anchor_comments(std::vector<SubmitComment> comments,
                                               const View& view, const ViewFileReader& read) {
  // The windows each path needs, and the order its first reader came in.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Window>, std::less<>> windows;
  for (const SubmitComment& c : comments) {
    if (!reads_file(c)) continue;
    auto [it, first] = windows.try_emplace(c.file);
    // The map sorts by name; this list keeps the order of the request, so files are read, and a
    // failed read is met, in that order.
    if (first) order.push_back(c.file);
    if (auto w = window_of(c)) it->second.push_back(*w);
  }
  LinesByPath lines;
  for (const std::string& path : order) {
    const std::string text = read(path);
    lines.emplace(path, keep_lines(text, std::move(windows[path])));
  }

  std::vector<store::NewComment> out;
  out.reserve(comments.size());
  for (SubmitComment& c : comments) out.push_back(build_anchor(std::move(c), lines, view));
  return out;
}

std::vector<store::NewComment> anchor_from_file(const state::RepoState& repo,
                                                const views::ResolvedView& view,
                                                std::vector<SubmitComment> comments,
                                                std::uint64_t limit) {
  // Holding references is enough because anchor_comments does all its reading before it returns.
  // The same limit is passed for each file.
  return anchor_comments(std::move(comments), view, [&](const std::string& path) {
    return views::read_view_file(repo, view, path, limit);
  });
}

}  // namespace qm::api::review_handlers
