/*
 * Finds a file name's content type by binary search in a compile-time table of lower-case
 * extensions, and tests a content type against a fixed list of those that can run script. Neither
 * function keeps state between calls. The views content_type_for returns point at string literals,
 * so they stay valid after the file name is gone.
 */
#include "web/content_type.h"
#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace qm::web {
namespace {

// Sorted by extension for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kTypes = {{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"diff", "text/x-diff"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonl", "application/x-ndjson"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"patch", "text/x-diff"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "text/plain"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "application/xml"},
    {"yaml", "text/plain"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  // Pairs compare by extension first, so a row out of order fails the build instead of making the
  // search miss it. A count larger than the number of rows fails too, as the spare empty pairs
  // would sort before "zip".
  static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));
  // The folders go first, so that the dot in "v1.2/readme" is not taken for the start of an
  // extension.
  std::size_t slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  std::size_t dot = file_name.find_last_of('.');
  // A leading dot marks a hidden name, not an extension: ".css" is unknown, while "a.tar.gz" is
  // looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = base::ascii_lowercase(file_name.substr(dot + 1));
  auto it =
      std::lower_bound(kTypes.begin(), kTypes.end(), std::string_view(ext),
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  // The search gives the first entry not below the key, which need not match: "jpe" lands on
  // "jpeg".
  if (it == kTypes.end() || it->first != ext) return "application/octet-stream";
  return it->second;
}

bool can_run_script(std::string_view content_type) {
  // Without a ";" the whole text is taken. "Text/HTML ; charset=utf-8" becomes "text/html " here,
  // and the loop drops the blank left at its end.
  std::string type = base::ascii_lowercase(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  // Entries must be lower case to match the lowered type. A scriptable type newly added to the
  // table above needs an entry here as well.
  static constexpr std::array<std::string_view, 8> kScriptable = {
      "text/html",       "application/xhtml+xml",  "image/svg+xml",   "text/xml",
      "application/xml", "application/javascript", "text/javascript", "application/ecmascript"};
  return std::find(kScriptable.begin(), kScriptable.end(), type) != kScriptable.end();
}

}  // namespace qm::web
