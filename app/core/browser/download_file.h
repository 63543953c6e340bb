#pragma once
// Download files: the name a download is saved under and the file that holds
// its place. A page (or the server behind it) suggests the name, so it is
// outside input: only its last path component counts, control characters and
// leading dots go (no hidden files, no "." or ".."), and a long name is cut to
// leave room for a number while keeping its extension.
//
// unique_name() never overwrites: it creates the file exclusively, without
// following a link, and moves to "base 2.ext", "base 3.ext", ... while a name
// is taken, so two downloads of one name at once get two files. The engine then
// writes over that empty placeholder only. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm::desktop {

// The longest name download_name() gives, in bytes: a number still fits
// under the file system's 255.
inline constexpr std::size_t kDownloadNameLimit = 240;

std::string download_name(std::string_view suggested);

// `name` with " <n>" before its extension: numbered_name("archive.tar.gz", 2)
// is "archive.tar 2.gz"; a name without extension gets the number at its end.
std::string numbered_name(std::string_view name, int n);

// Creates an empty file for `name` in `folder` under the first free name
// (the name itself, then numbered from 2). Nothing and `error` set when the
// folder is missing or unwritable, or no free name turned up.
std::optional<std::filesystem::path> unique_name(const std::filesystem::path& folder,
                                                 std::string_view name, std::error_code& error);

// The Downloads folder: the desktop's own when it names one, else ~/Downloads.
std::filesystem::path downloads_folder(const std::optional<std::filesystem::path>& desktopFolder,
                                       const std::filesystem::path& home);

}  // namespace qm::desktop
