#include "core/automation/picture_path.h"

#include <sys/stat.h>

#include <algorithm>

namespace qm::desktop::automation {
namespace {

namespace fs = std::filesystem;

// `folder` in one form: lexically normal, without a trailing separator.
fs::path plain(const fs::path& folder) {
  fs::path out = folder.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// The components of `path` after `folder`'s, when `path` lies below it.
std::optional<std::vector<fs::path>> below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return std::nullopt;
  }
  std::vector<fs::path> rest(p, path.end());
  if (rest.empty() || rest.back().empty()) return std::nullopt;  // the folder itself
  return rest;
}

}  // namespace

std::optional<std::string> pictureOutsideFolders(const std::string& path,
                                                 const std::vector<fs::path>& folders) {
  const fs::path given(path);
  if (!given.is_absolute()) return kPictureOutside;
  if (std::any_of(given.begin(), given.end(), [](const fs::path& part) { return part == ".."; })) {
    return kPictureOutside;
  }
  const fs::path file = given.lexically_normal();
  for (const fs::path& folder : folders) {
    if (folder.empty() || !folder.is_absolute()) continue;
    const fs::path base = plain(folder);
    const auto rest = below(file, base);
    if (!rest) continue;
    // Every folder on the way, never followed: the last part is the file.
    fs::path at = base;
    bool linked = false;
    for (std::size_t i = 0; i + 1 < rest->size() && !linked; ++i) {
      at /= (*rest)[i];
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) linked = true;
    }
    if (!linked) return std::nullopt;
  }
  return kPictureOutside;
}

}  // namespace qm::desktop::automation
