#pragma once
// FileService: one folder served read-only over HTTP GET and HEAD, with
// "last-modified", conditional requests by modification time and single byte
// ranges. It is the common part of the asset, workstream-file and front-end
// services; the header policy of each (caching, sniffing) is laid on top by
// StaticSite.
//
// Serving opens and reads the file on the calling thread, so callers run it as a
// blocking job. The service holds only its folder and may be shared by threads.
#include <filesystem>
#include <optional>
#include <string_view>

#include "http/http_types.h"

namespace qm::api::web {

class FileService {
 public:
  // A relative folder is resolved against the working directory of each request.
  explicit FileService(std::filesystem::path base) : base_(std::move(base)) {}

  // Serves the request's path with `mount` (such as "/assets", or "" for the whole
  // site) removed from its front. Answers 405 for a method other than GET and HEAD,
  // a redirect to the "/"-terminated form for a folder named without it, the
  // folder's index.html for one named with it, and the file otherwise.
  // Nothing when no file matches: missing, through something that is not a folder,
  // or a path that would leave the folder (a ".." segment, an encoded "/" or a
  // link pointing out). Other read failures answer 500 with an empty body.
  std::optional<HttpResponse> serve(const HttpRequest& request, std::string_view mount) const;

  // Serves the one file `file` for any path, with a fixed content type.
  // Nothing when the file is missing. The method is not checked here.
  static std::optional<HttpResponse> serve_file(const HttpRequest& request,
                                                const std::filesystem::path& file,
                                                std::string_view content_type);

  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
};

}  // namespace qm::api::web
