#pragma once
// StaticSite: everything the server answers from files rather than handlers.
//   "/assets" and below       the front-end's asset files, cacheable for a year;
//   "/workstream-files/<name>" uploaded workstream artifacts, cacheable for a year,
//                             never content-sniffed, and sandboxed when their type
//                             could run script with this origin; only one segment
//                             naming a regular file, never a dot-name, so no
//                             folder, index or upload in progress is served;
//   every other path          the web folder's file of that name, else the
//                             front-end's index.html (its client-side router reads
//                             the address), never cached. The HTTP frame sends here
//                             every path no API route or "/ws" claims, "/api/..."
//                             included.
// Each reply's cache headers are set after the file service has answered. Only a
// file (200, 206) or a confirmation that the client's copy is current (304)
// carries a mount's one-year caching; every other reply of a mount (a missing
// file, a refused method or range, a folder's redirect) gets "no-store", as a
// later build may bring what is missing now.
//
// Front-end files (the web folder, assets included) are compressed once and kept
// in a CompressedFileCache that the site owns; uploads are compressed as they are
// sent, like any other reply.
//
// Serving opens files on the calling thread: run it as a blocking job. Replies
// read their files as they are written. The site holds its folder names and the
// cache, and may be shared by threads.
#include <filesystem>
#include <memory>
#include <string_view>

#include "http/http_types.h"
#include "web/file_service.h"

namespace qm {
struct Config;
}

namespace qm::web {

inline constexpr std::string_view kAssetsMount = "/assets";
inline constexpr std::string_view kWorkstreamFilesMount = "/workstream-files";
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

class StaticSite {
 public:
  // `web_dir` holds index.html and the "assets" folder; `artifacts_dir` the uploads.
  // Neither needs to exist: a missing folder makes its requests answer 404.
  StaticSite(std::filesystem::path web_dir, std::filesystem::path artifacts_dir,
             std::shared_ptr<CompressedFileCache> cache = std::make_shared<CompressedFileCache>());
  static StaticSite from_config(const Config& config);

  enum class Mount { Assets, WorkstreamFiles, FrontEnd };
  // The service that claims a request target: a mount claims its own path and every
  // path below it ("/assets", "/assets/x"), but not "/assets-x".
  static Mount mount_for(std::string_view target);

  // Answers by mount_for.
  http::HttpResponse serve(const http::HttpRequest& request) const;

  http::HttpResponse assets(const http::HttpRequest& request) const;
  http::HttpResponse workstream_file(const http::HttpRequest& request) const;
  http::HttpResponse front_end(const http::HttpRequest& request) const;

 private:
  std::filesystem::path index_file_;
  std::shared_ptr<CompressedFileCache> cache_;
  FileService web_;
  FileService assets_;
  FileService artifacts_;
};

}  // namespace qm::web
