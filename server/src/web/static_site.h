#pragma once
// StaticSite: everything the server answers from files rather than handlers.
//   "/assets" and below       the front-end's asset files, cacheable for a year;
//   "/workstream-files" ...   uploaded workstream artifacts, cacheable for a year,
//                             never content-sniffed, and sandboxed when their type
//                             could run script with this origin;
//   every other path          the web folder's file of that name, else the
//                             front-end's index.html (its client-side router reads
//                             the address), never cached. The HTTP frame sends here
//                             every path no API route or "/ws" claims, "/api/..."
//                             included.
// Each reply's cache headers are set after the file service has answered, so
// errors carry them too (a missing asset's 404 is cacheable for a year).
//
// Serving reads files on the calling thread: run it as a blocking job. The site
// holds only its folder names and may be shared by threads.
#include <filesystem>
#include <string_view>

#include "http/http_types.h"
#include "web/file_service.h"

namespace qm {
struct Config;
}

namespace qm::api::web {

inline constexpr std::string_view kAssetsMount = "/assets";
inline constexpr std::string_view kWorkstreamFilesMount = "/workstream-files";
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

class StaticSite {
 public:
  // `web_dir` holds index.html and the "assets" folder; `artifacts_dir` the uploads.
  // Neither needs to exist: a missing folder makes its requests answer 404.
  StaticSite(std::filesystem::path web_dir, std::filesystem::path artifacts_dir);
  static StaticSite from_config(const Config& config);

  enum class Mount { Assets, WorkstreamFiles, FrontEnd };
  // The service that claims a request target: a mount claims its own path and every
  // path below it ("/assets", "/assets/x"), but not "/assets-x".
  static Mount mount_for(std::string_view target);

  // Answers by mount_for.
  HttpResponse serve(const HttpRequest& request) const;

  HttpResponse assets(const HttpRequest& request) const;
  HttpResponse workstream_file(const HttpRequest& request) const;
  HttpResponse front_end(const HttpRequest& request) const;

 private:
  std::filesystem::path index_file_;
  FileService web_;
  FileService assets_;
  FileService artifacts_;
};

}  // namespace qm::api::web
