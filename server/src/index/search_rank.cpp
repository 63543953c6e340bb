/*
 * Ranks a path by string tests alone, without touching the disk. Both keys look at the part after
 * the last slash, but file_rank folds ASCII letters only, while name_match_key sends path and
 * terms through the same lowercase_text so that its byte-wise searches compare like with like.
 */
#include "index/search_rank.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/orderings.h"
#include "index/language_for_path.h"

namespace qm::index::search {

namespace {

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with_any(std::string_view name, std::span<const std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [name](std::string_view s) { return name.ends_with(s); });
}

}  // namespace

std::string lowercase_text(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? base::ascii_lowercase(text) : ordering::unicode_lowercase(text);
}

int file_rank(std::string_view path) {
  static constexpr std::array<std::string_view, 12> kGenerated = {
      ".map", ".lock", ".log",    ".out", ".csv", ".tsv",
      ".sum", ".snap", ".golden", ".pb",  ".bin", ".dat"};
  static constexpr std::array<std::string_view, 3> kData = {".json", ".xml", ".plist"};
  const std::string name = base::ascii_lowercase(file_name(path));
  // The tests run from the worst rank up and the first that holds decides: "app.min.js" is 3
  // whatever its language, while "package-lock.json" is 2, because ".lock" has to end the name.
  if (name.find(".min.") != std::string::npos || ends_with_any(name, kGenerated)) return 3;
  if (ends_with_any(name, kData)) return 2;
  const std::optional<std::string_view> lang = language_for_path(path);
  if (lang && *lang != "plaintext" && *lang != "markdown") return 0;
  return 1;
}

int name_match_key(std::string_view path, std::span<const std::string> terms) {
  if (terms.empty()) return 0;
  const std::string lowered = lowercase_text(path);
  const std::string_view name = file_name(lowered);
  bool all_in_name = true;
  for (const std::string& term : terms) {
    const std::string t = lowercase_text(term);
    // With terms "net" and "socket", "src/Net/Socket.cpp" gives 1, since "net" is only in the
    // directory; a further term "tls" gives 2 at once.
    if (lowered.find(t) == std::string::npos) return 2;
    if (name.find(t) == std::string_view::npos) all_in_name = false;
  }
  return all_in_name ? 0 : 1;
}

}  // namespace qm::index::search
