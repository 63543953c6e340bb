#pragma once
// A view as a client names it (ViewRef: kind not yet parsed, key not yet made
// canonical) and as resolution leaves it (ResolvedView: pinned to commit ids).
// Plain values.
#include <optional>
#include <string>

#include "base/view.h"

namespace qm::views {

struct ViewRef {
  std::string kind;  // parsed by view_kind_from_str during resolution
  std::string key;   // empty when the client sent none
  std::optional<std::string> branch;
  // Pinned ends some queries carry (the rows query); resolution ignores them.
  std::optional<std::string> head;
  std::optional<std::string> base;
};

// Query fields -> ViewRef: the key defaults to "", no pinned ends.
ViewRef view_ref_from_query(std::string kind, std::optional<std::string> key,
                            std::optional<std::string> branch);

// A view resolved against git. As a View (key, branch, kind) it carries the
// canonical key; `head` names content that never changes, so callers cache by
// (head, base).
struct ResolvedView : View {
  std::optional<std::string> head;            // full id; absent for disk and working
  std::optional<std::string> base;            // full id; branch, pairs and range only
  std::optional<std::string> compare_branch;  // branch views: the ref compared with
};

}  // namespace qm::views
