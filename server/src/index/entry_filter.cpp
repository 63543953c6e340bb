#include "index/entry_filter.h"

#include <algorithm>
#include <array>

namespace qm::index::scan {
namespace {

constexpr std::array<std::string_view, 15> SKIPPED_NAMES = {
    ".git",        ".venv",       ".next",        ".build",        ".turbo",
    ".gradle",     ".terraform",  "__pycache__",  ".mypy_cache",   ".ruff_cache",
    "DerivedData", ".svelte-kit", "node_modules", ".pytest_cache", "venv",
};

}  // namespace

bool skipped_by_name(std::string_view name, bool is_folder) {
  if (std::find(SKIPPED_NAMES.begin(), SKIPPED_NAMES.end(), name) != SKIPPED_NAMES.end())
    return true;
  // ".noindex" alone is eight characters, so every such name is long enough.
  return is_folder && name.ends_with(".noindex");
}

}  // namespace qm::index::scan
