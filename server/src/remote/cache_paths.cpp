/*
 * Builds the path of a source's cache folder, and tests a path below such a folder one component
 * at a time, reading the disk without changing it.
 */
#include "remote/cache_paths.h"

#include <string>

#include "base/path_containment.h"

namespace qm::remote {

namespace fs = std::filesystem;

fs::path source_folder(const Config& config, std::int64_t source_id) {
  return fs::absolute(config.remote_cache_root) / ("source-" + std::to_string(source_id));
}

bool checkout_stays_in_cache(const fs::path& folder, std::string_view rel_path) {
  fs::path at = folder;
  bool parent_exists = true;
  const fs::path rel(rel_path);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    if (!fs::exists(st)) {
      // For "a/b/c", a missing "c" still gets the canonical check below, while a missing "b" skips
      // it and gives true.
      parent_exists = std::next(it) == rel.end();
      break;
    }
    if (fs::is_symlink(st)) return false;
  }
  if (!parent_exists) return true;  // nothing below the missing part can lead elsewhere yet
  return base::canonical_path_within(folder, rel).has_value();
}

}  // namespace qm::remote
