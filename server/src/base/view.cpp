/*
 * Names view kinds and builds view titles. One table serves both directions of the kind
 * conversion, with the enum value as index. A title depends on kind and key only; for kinds that
 * join two names the key is split at its first "..", and a key without it is shown whole after a
 * general prefix.
 */
#include "base/view.h"

#include <array>

namespace qm {
namespace {

// The order must follow the values of ViewKind: a text's position is cast to the kind and back.
constexpr std::array<std::string_view, 8> KIND_TEXTS = {
    "branch", "commit", "branch_pair", "commit_pair", "range", "tree", "disk", "working"};

// The first `n` UTF-8 characters of `text`: a cut inside a character would
// leave invalid UTF-8 in a title that is sent and stored.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each pass takes one byte plus the continuation bytes (10xxxxxx) behind it, so a character is
  // kept whole or left out.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

std::string_view view_kind_text(ViewKind kind) {
  return KIND_TEXTS[static_cast<std::size_t>(kind)];
}

std::optional<ViewKind> view_kind_from_str(std::string_view text) {
  for (std::size_t i = 0; i < KIND_TEXTS.size(); ++i) {
    if (KIND_TEXTS[i] == text) return static_cast<ViewKind>(i);
  }
  return std::nullopt;
}

std::string view_label(const View& view) {
  const std::string_view key = view.key;
  const std::size_t dots = key.find("..");
  const bool split = dots != std::string_view::npos;
  // "main..dev" gives a = "main" and b = "dev"; without dots both hold the whole key, though the
  // pair and range titles then use key itself.
  const std::string_view a = split ? key.substr(0, dots) : key;
  const std::string_view b = split ? key.substr(dots + 2) : key;
  switch (view.kind) {
    case ViewKind::Branch:
      return concat({"branch ", key});
    case ViewKind::Commit:
      return concat({"commit ", first_chars(key, 7)});
    case ViewKind::BranchPair:
      // The second name is written first: "main..dev" reads "branch dev vs branch main".
      return split ? concat({"branch ", b, " vs branch ", a}) : concat({"branch vs branch ", key});
    case ViewKind::CommitPair:
      return split ? concat({"commit ", first_chars(b, 7), " vs commit ", first_chars(a, 7)})
                   : concat({"commit vs commit ", key});
    case ViewKind::Range:
      return split ? concat({"commits ", first_chars(a, 7), "..", first_chars(b, 7)})
                   : concat({"range ", key});
    case ViewKind::Tree:
      // Seven is the length of "branch:", so a branch name is shown in full, while any other key
      // is cut like an id.
      if (key.starts_with("branch:")) return concat({"all files on ", key.substr(7)});
      return concat({"all files @ ", first_chars(key, 7)});
    case ViewKind::Disk:
      return "entire code base";
    case ViewKind::Working: {
      if (key.empty()) return "uncommitted changes";
      const std::size_t slash = key.rfind('/');
      // Only the last folder name is shown: "/srv/app" gives "app".
      return concat({"uncommitted changes in ",
                     slash == std::string_view::npos ? key : key.substr(slash + 1)});
    }
  }
  // Reached only by a value that is none of the listed kinds.
  return std::string(key);
}

}  // namespace qm
