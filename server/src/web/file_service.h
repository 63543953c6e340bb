#pragma once
// FileService: one folder served read-only over HTTP GET and HEAD, with
// "last-modified", conditional requests by modification time and single byte
// ranges. It is the common part of the asset, workstream-file and front-end
// services; the header policy of each (caching, sniffing) is laid on top by
// StaticSite.
//
// A file's reply carries the open file as a body source (http/body_stream.h),
// read 64 KiB at a time while the reply is written, so a download holds one
// chunk whatever the file's size. Given a CompressedFileCache, a whole file that
// the client takes compressed is answered with its kept compressed form instead.
//
// Serving resolves, opens and checks the file on the calling thread (and may make
// a compressed form), so callers run it as a blocking job. The service holds its
// folder and a handle on the cache, and may be shared by threads.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "http/http_types.h"
#include "web/compressed_file_cache.h"

namespace qm::web {

class FileService {
 public:
  // A relative folder is resolved against the working directory of each request.
  explicit FileService(std::filesystem::path base,
                       std::shared_ptr<CompressedFileCache> cache = nullptr)
      : base_(std::move(base)), cache_(std::move(cache)) {}

  // Serves the request's path with `mount` (such as "/assets", or "" for the whole
  // site) removed from its front. Answers 405 for a method other than GET and HEAD,
  // a redirect to the "/"-terminated form for a folder named without it, the
  // folder's index.html for one named with it, and the file otherwise.
  // Nothing when no file matches: missing, through something that is not a folder,
  // or a path that would leave the folder (a ".." segment, an encoded "/" or a
  // link pointing out). Other read failures answer 500 with an empty body.
  std::optional<http::HttpResponse> serve(const http::HttpRequest& request, std::string_view mount) const;

  // Serves the one file `file` for any path, with a fixed content type, and its
  // compressed form from `cache` when it has one. Nothing when the file is
  // missing. The method is not checked here.
  static std::optional<http::HttpResponse> serve_file(const http::HttpRequest& request,
                                                const std::filesystem::path& file,
                                                std::string_view content_type,
                                                CompressedFileCache* cache = nullptr);

  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
  std::shared_ptr<CompressedFileCache> cache_;
};

}  // namespace qm::web
