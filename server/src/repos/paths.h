#pragma once
// The mapping between a repository's identity (source id plus a path relative to
// the source's root) and the folders the server reads, plus the code folder as
// clients are shown it. Pure functions of the read-only Config: no file is read,
// none fails, any thread may call them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"

namespace qm::repos {

// The code folder as shown to clients: the host code root when one is set,
// else the code root (ill-formed UTF-8 replaced), with "/Users/<name>" or
// "/home/<name>" shortened to "~" ("/Users/me/Code" gives "~/Code").
std::string display_code_root(const Config& config);

// The local folder of a checkout: source 1 (the local code folder) is the code
// root joined with `rel_path`; any other source is
// remote_cache_root/"source-<id>"/rel_path. The folder need not exist.
std::filesystem::path local_path(const Config& config, std::int64_t source_id,
                                 const std::filesystem::path& rel_path);

// A path as git wrote it or a user gave it, as the server can open it: a path
// under the code root unchanged; with a host code root, a path under it moved
// under the code root (anything else absent); without one, in native mode any
// absolute path unchanged. Everything else is absent. Components are compared
// whole: /code/ab is not under /code/a.
std::optional<std::filesystem::path> to_local_path(const Config& config,
                                                   const std::filesystem::path& path);

}  // namespace qm::repos
