/*
 * Works on the text of paths: each operation splits its input into components, compares or drops
 * some of them, and joins what is left. The prefix test is the prefix removal with its result
 * discarded, so the two cannot disagree.
 */
#include "base/path_components.h"

#include <algorithm>
#include <string_view>

namespace qm::base {

std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> out;
  // The root has to be added here because the loop drops empty pieces: "//a/./b/" gives "/", "a",
  // "b".
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view piece(text.data() + pos, slash - pos);
    // "." counts only as the very start of a relative path.
    if (!piece.empty() && (piece != "." || out.empty())) out.emplace_back(piece);
    // After the last piece this lands beyond the end, which stops the loop.
    pos = slash + 1;
  }
  return out;
}

std::filesystem::path path_from_components(std::vector<std::string>::const_iterator begin,
                                           std::vector<std::string>::const_iterator end) {
  std::filesystem::path out;
  for (auto it = begin; it != end; ++it) out /= *it;
  return out;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  return strip_path_prefix(path, base).has_value();
}

std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  // The size test must come first, since std::equal reads as many components from p as b holds.
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  return path_from_components(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

std::optional<std::filesystem::path> parent_path_of(const std::filesystem::path& path) {
  const auto comps = path_components(path);
  if (comps.empty() || (comps.size() == 1 && comps.front() == "/")) return std::nullopt;
  // ".." is dropped like any other name, not resolved: "a/.." gives "a".
  return path_from_components(comps.begin(), comps.end() - 1);
}

}  // namespace qm::base
