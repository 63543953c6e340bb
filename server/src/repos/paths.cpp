/*
 * Translates paths by exchanging roots: a source id and relative path become a folder under a
 * configured root, and host spellings become code-root ones.
 */
#include "repos/paths.h"

#include <string_view>

#include "base/path_components.h"
#include "base/utf8.h"

namespace qm::repos {

std::string display_code_root(const Config& config) {
  const std::filesystem::path& shown =
      config.host_code_root ? *config.host_code_root : config.code_root;
  const std::string text = base::lossy_utf8(shown.native());
  std::string_view rest(text);
  if (rest.starts_with("/Users/")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("/home/")) {
    rest.remove_prefix(6);
  } else {
    return text;
  }
  const auto slash = rest.find('/');
  // For "/Users/me/Code", rest is "me/Code" here, so "/Code" is kept; "/home/me" has no slash left
  // and gives "~".
  return slash == std::string_view::npos ? std::string("~") : "~" + std::string(rest.substr(slash));
}

std::filesystem::path local_path(const Config& config, std::int64_t source_id,
                                 const std::filesystem::path& rel_path) {
  // rel_path must be relative, since joining an absolute path discards the root.
  if (source_id == 1) return config.code_root / rel_path;
  return config.remote_cache_root / ("source-" + std::to_string(source_id)) / rel_path;
}

std::optional<std::filesystem::path> to_local_path(const Config& config,
                                                   const std::filesystem::path& path) {
  // Tested before the host root: with host root /srv and code root /srv/code, /srv/code/a would
  // otherwise become /srv/code/code/a.
  if (base::path_starts_with(path, config.code_root)) return path;
  if (config.host_code_root) {
    if (auto rest = base::strip_path_prefix(path, *config.host_code_root)) {
      return config.code_root / *rest;
    }
    return std::nullopt;
  }
  if (config.native && !path.empty() && path.native().front() == '/') return path;
  return std::nullopt;
}

}  // namespace qm::repos
