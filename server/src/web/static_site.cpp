#include "web/static_site.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "config/config.h"
#include "http/url.h"
#include "web/content_type.h"

namespace qm::web {
namespace beast_http = boost::beast::http;

namespace {

http::HttpResponse not_found(const http::HttpRequest& request) {
  http::HttpResponse res{beast_http::status::not_found, request.version()};
  res.content_length(0);
  return res;
}

// A file or a "not modified": what a client may keep as long as the mount allows.
bool keepable(const http::HttpResponse& res) {
  const auto status = res.result();
  return status == beast_http::status::ok || status == beast_http::status::partial_content ||
         status == beast_http::status::not_modified;
}

bool claims(std::string_view path, std::string_view mount) {
  return path.substr(0, mount.size()) == mount &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

}  // namespace

StaticSite::StaticSite(std::filesystem::path web_dir, std::filesystem::path artifacts_dir,
                       std::shared_ptr<CompressedFileCache> cache)
    : index_file_(web_dir / "index.html"),
      cache_(std::move(cache)),
      web_(web_dir, cache_),
      assets_(web_dir / "assets", cache_),
      artifacts_(std::move(artifacts_dir)) {}

StaticSite StaticSite::from_config(const Config& config) {
  return StaticSite(config.static_dir, config.artifacts_dir);
}

StaticSite::Mount StaticSite::mount_for(std::string_view target) {
  const std::string_view path = http::split_target(target).path;
  if (claims(path, kAssetsMount)) return Mount::Assets;
  if (claims(path, kWorkstreamFilesMount)) return Mount::WorkstreamFiles;
  return Mount::FrontEnd;
}

http::HttpResponse StaticSite::serve(const http::HttpRequest& request) const {
  switch (mount_for(std::string_view(request.target().data(), request.target().size()))) {
    case Mount::Assets:
      return assets(request);
    case Mount::WorkstreamFiles:
      return workstream_file(request);
    case Mount::FrontEnd:
      break;
  }
  return front_end(request);
}

http::HttpResponse StaticSite::assets(const http::HttpRequest& request) const {
  http::HttpResponse res = assets_.serve(request, kAssetsMount).value_or(not_found(request));
  res.set(beast_http::field::cache_control, keepable(res) ? kImmutable : "no-store");
  return res;
}

namespace {

// The upload folder is flat and holds nothing else worth serving: only one
// segment naming a regular file is a file, and never a dot-name (an upload
// still being written lies there as ".<hex>.tmp").
bool names_stored_upload(const http::HttpRequest& request, const std::filesystem::path& folder) {
  const auto target = request.target();
  std::string_view path = http::split_target(std::string_view(target.data(), target.size())).path;
  path.remove_prefix(std::min(path.size(), kWorkstreamFilesMount.size()));
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  if (path.find('/') != std::string_view::npos) return false;
  const std::string name = http::percent_decode(path, false);
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / name, ec);
}

}  // namespace

http::HttpResponse StaticSite::workstream_file(const http::HttpRequest& request) const {
  std::optional<http::HttpResponse> served;
  if (names_stored_upload(request, artifacts_.base())) {
    served = artifacts_.serve(request, kWorkstreamFilesMount);
  }
  http::HttpResponse res = std::move(served).value_or(not_found(request));
  res.set(beast_http::field::cache_control, keepable(res) ? kImmutable : "no-store");
  res.set("x-content-type-options", "nosniff");
  // An upload is whatever an agent sent; as a page of this origin it could call the
  // API, so types that can run script are opened in a sandbox without that origin.
  if (auto type = res.find(beast_http::field::content_type);
      type != res.end() && can_run_script(type->value())) {
    res.set("content-security-policy", "sandbox");
  }
  return res;
}

http::HttpResponse StaticSite::front_end(const http::HttpRequest& request) const {
  std::optional<http::HttpResponse> res = web_.serve(request, "");
  if (!res) {
    res =
        FileService::serve_file(request, index_file_, content_type_for("index.html"), cache_.get());
  }
  if (!res) res = not_found(request);
  res->set(beast_http::field::cache_control, "no-store");
  return std::move(*res);
}

}  // namespace qm::web
