#pragma once
// The lines a permalink preview returns: a window of a file's plain lines, or
// of its diff rows, around a requested range of new-side line numbers, with the
// requested lines marked. Pure computation over text the caller already holds;
// any thread.
//
// Limits bound what one preview costs a page: a range covers 1 to 80 lines,
// 3 lines (or rows) of context on each side, no line over 16384 bytes and no
// more than 65536 bytes of text in all.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api/diff_json.h"
#include "diff/diff_types.h"

namespace qm::api::diff {

inline constexpr std::uint32_t kPreviewMaxLines = 80;
inline constexpr std::uint32_t kPreviewContext = 3;
inline constexpr std::size_t kPreviewMaxLineBytes = 16384;
inline constexpr std::size_t kPreviewMaxBytes = 65536;

// Throws ApiError::BadRequest: "line numbers start at 1", "'from' must not be
// after 'to'", "preview ranges are limited to 80 lines".
void check_preview_range(std::uint32_t from, std::uint32_t to);

struct PreviewWindow {
  std::vector<diff_json::PreviewLine> lines;
  std::uint32_t context_from = 0;
  std::uint32_t context_to = 0;
  std::uint32_t total_lines = 0;
};

// The plain lines of `text` from from-3 to to+3. One line break at the very
// end ("\n", "\r\n" or a lone "\r") ends the last line rather than starting
// another; a "\r" before each "\n" belongs to the break. Every line is counted
// for total_lines. Throws ApiError: Unsupported "line {n} is too long to
// preview", "preview context is too large to return", "file has too many lines
// to preview"; NotFound "line {to} is past the end of the file ({n} lines)".
PreviewWindow plain_window(std::string_view text, std::uint32_t from, std::uint32_t to);

// The file's ctx, add and del rows (hunk and meta rows left out) from 3 rows
// before the first whose new-side number lies in from..to to 3 rows after the
// last; empty when no row does, and the plain lines stand. The same size
// limits, counted over these rows.
std::vector<diff_json::PreviewLine> row_window(std::span<const qm::diff::Row> rows,
                                               std::uint32_t from, std::uint32_t to);

// context_from and context_to of `window`: the new-side numbers of its first
// and last lines that have one, else from and to.
void set_context(PreviewWindow& window, std::uint32_t from, std::uint32_t to);

}  // namespace qm::api::diff
