#pragma once
// Where the copies of an SSH source's repositories live on this machine:
// remote_cache_root/"source-{id}"/rel_path. This agrees with repos::local_path
// for every source but the local one (the repositories module sits beside this
// one, so the rule is kept here for the mirror's own use).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "remote/outcome.h"

namespace qm::remote {

// The source's folder in the remote cache, absolute.
std::filesystem::path source_folder(const Config& config, std::int64_t source_id);

// Whether `rel_path` (already validated) under `folder` is a place the mirror
// may create, rename and delete: no component below `folder` that exists is a
// symbolic link, and, once its parent exists, the path lies inside `folder`
// (base::canonical_path_within). A link inside a mirrored repository would
// otherwise let the swap move a folder outside the cache and delete it.
bool checkout_stays_in_cache(const std::filesystem::path& folder, std::string_view rel_path);

}  // namespace qm::remote
