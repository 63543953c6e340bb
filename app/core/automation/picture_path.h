#pragma once
// Where the "snapshot" operation may write: only inside the run's own folders
// (the isolated data folder and the snapshots folder), so a request cannot
// make the app write a file anywhere its user may. The path must be absolute,
// hold no ".." and lie below one of the folders; no folder between that one
// and the file may be a symbolic link (checked without following any). The
// file itself is written beside its name and renamed over it, which replaces
// a link there instead of following it. Plain functions; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop::automation {

inline constexpr const char* kPictureOutside =
    "the path must lie in the run's data or snapshot folder";

// Nothing when `path` may be written, else kPictureOutside.
std::optional<std::string> pictureOutsideFolders(const std::string& path,
                                                 const std::vector<std::filesystem::path>& folders);

}  // namespace qm::desktop::automation
