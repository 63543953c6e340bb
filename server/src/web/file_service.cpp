#include "web/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/path_components.h"
#include "http/url.h"
#include "os/unique_fd.h"
#include "web/byte_range.h"
#include "web/compression.h"
#include "web/content_type.h"
#include "web/http_date.h"

namespace qm::web {
namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 65536;

// The decoded segments of `path`, or nothing when one of them could leave the
// folder or cannot name a file: "..", a segment holding "/" (an encoded separator)
// or a NUL byte, or one longer than a file name can be. Empty and "." segments are dropped. A "%"
// not followed by two hex digits stays as written: alone it can name nothing outside the folder.
std::optional<std::vector<std::string>> safe_segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string segment = http::percent_decode(path.substr(0, slash), false);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.size() > NAME_MAX || segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    out.push_back(std::move(segment));
  }
  return out;
}

http::HttpResponse empty_reply(const http::HttpRequest& request, beast_http::status status) {
  http::HttpResponse res{status, request.version()};
  return res;
}

http::HttpResponse server_error(const http::HttpRequest& request) {
  http::HttpResponse res = empty_reply(request, beast_http::status::internal_server_error);
  res.content_length(0);
  return res;
}

// No such file, as opposed to one that failed to open. A name too long for the
// file system can name no file either.
bool is_missing(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

// A span of an open regular file, read a chunk at a time as it is pulled. The
// reads run on the connection's strand: a 64 KiB read of a local regular file
// is one page-cache copy or one disk read, and the kernel reads ahead of a
// sequential reader.
class FileBodySource final : public http::BodySource {
 public:
  FileBodySource(os::UniqueFd file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}

  std::optional<std::uint64_t> length() const override { return length_; }

  std::string_view next() override {
    if (done_ == length_) return {};
    if (!buffer_) buffer_ = std::make_unique<char[]>(kReadChunk);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length_ - done_));
    ssize_t n = -1;
    do {
      n = ::pread(file_.get(), buffer_.get(), want, static_cast<off_t>(offset_ + done_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    // A file that shrank since fstat cannot give the length already promised.
    if (n == 0) throw std::runtime_error("the file ended early");
    done_ += static_cast<std::uint64_t>(n);
    return {buffer_.get(), static_cast<std::size_t>(n)};
  }

 private:
  os::UniqueFd file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
  std::unique_ptr<char[]> buffer_;  // made at the first pull: a HEAD reply never needs it
};

// The kept compressed form of a whole file, when the file is compressible, the
// client accepts a coding and the cache takes files of its size.
std::shared_ptr<const std::string> cached_form(const http::HttpRequest& request,
                                               const http::HttpResponse& reply,
                                               CompressedFileCache& cache, const fs::path& path,
                                               int fd, const struct stat& st,
                                               ContentCoding& coding) {
  if (!is_compressible(reply)) return nullptr;
  auto chosen = choose_coding(request[beast_http::field::accept_encoding]);
  if (!chosen) return nullptr;
  coding = *chosen;
  CompressedFileCache::Key key{
      .path = path.string(),
      .size = static_cast<std::uint64_t>(st.st_size),
      .mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
      .coding = coding,
  };
  return cache.get(key, fd);
}

// Answers one open regular file: conditions by modification time, then the range.
http::HttpResponse answer_file(const http::HttpRequest& request, os::UniqueFd file, const struct stat& st,
                         std::string_view content_type, const fs::path& path,
                         CompressedFileCache* cache) {
  const std::int64_t mtime = st.st_mtim.tv_sec;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string last_modified = format_http_date(mtime);

  // If-Unmodified-Since decides before If-Modified-Since, as the two can disagree
  // only for a request that should not have sent both.
  if (auto it = request.find(beast_http::field::if_unmodified_since); it != request.end()) {
    if (auto since = parse_http_date(it->value()); since && mtime > *since) {
      http::HttpResponse res = empty_reply(request, beast_http::status::precondition_failed);
      res.content_length(0);
      return res;
    }
  }
  if (auto it = request.find(beast_http::field::if_modified_since); it != request.end()) {
    if (auto since = parse_http_date(it->value()); since && mtime <= *since) {
      http::HttpResponse res = empty_reply(request, beast_http::status::not_modified);
      res.set(beast_http::field::last_modified, last_modified);
      return res;
    }
  }

  ByteRange range;
  if (auto it = request.find(beast_http::field::range); it != request.end()) {
    // A range is only honoured for the version the client holds; If-Range with an
    // entity tag can never match, as this service makes none.
    bool current = true;
    if (auto ir = request.find(beast_http::field::if_range); ir != request.end()) {
      auto date = parse_http_date(ir->value());
      current = date && *date == mtime;
    }
    if (current) range = parse_byte_range(it->value(), size);
  }

  if (range.kind == ByteRange::Kind::Unsatisfiable || range.kind == ByteRange::Kind::Multiple) {
    http::HttpResponse res = empty_reply(request, beast_http::status::range_not_satisfiable);
    res.set(beast_http::field::content_range, "bytes */" + std::to_string(size));
    res.content_length(0);
    return res;
  }

  const bool partial = range.kind == ByteRange::Kind::Single;
  const std::uint64_t first = partial ? range.first : 0;
  const std::uint64_t length = partial ? range.length() : size;
  http::HttpResponse res =
      empty_reply(request, partial ? beast_http::status::partial_content : beast_http::status::ok);
  res.set(beast_http::field::content_type, content_type);
  res.set(beast_http::field::last_modified, last_modified);
  res.set(beast_http::field::accept_ranges, "bytes");
  res.content_length(length);
  if (partial) {
    res.set(beast_http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(size));
  }
  ContentCoding coding{};
  if (!partial && cache) {
    if (auto form = cached_form(request, res, *cache, path, file.get(), st, coding)) {
      // What response compression would do, with the kept form as the body; its
      // length is known, so it goes out with "content-length", not in chunks.
      res.erase(beast_http::field::accept_ranges);
      res.set(beast_http::field::content_encoding, coding_name(coding));
      res.set(beast_http::field::vary, "accept-encoding");
      http::set_body_source(res, std::make_shared<http::SharedBytesSource>(std::move(form)));
      return res;
    }
  }
  // Sequential reads from here on: let the kernel read further ahead.
  ::posix_fadvise(file.get(), static_cast<off_t>(first), static_cast<off_t>(length),
                  POSIX_FADV_SEQUENTIAL);
  http::set_body_source(res, std::make_shared<FileBodySource>(std::move(file), first, length));
  return res;
}

// Opens `path` and answers it when it is a regular file; nothing when it is
// missing or not a regular file.
std::optional<http::HttpResponse> answer_path(const http::HttpRequest& request, const fs::path& path,
                                        std::string_view content_type, CompressedFileCache* cache) {
  // O_NONBLOCK: opening a named pipe that sits where a file is expected must not
  // wait for a writer; it is refused below as not a regular file.
  os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    if (is_missing(errno) || errno == EISDIR) return std::nullopt;
    return server_error(request);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return server_error(request);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return answer_file(request, std::move(file), st, content_type, path, cache);
}

}  // namespace

std::optional<http::HttpResponse> FileService::serve(const http::HttpRequest& request,
                                               std::string_view mount) const {
  if (request.method() != beast_http::verb::get && request.method() != beast_http::verb::head) {
    http::HttpResponse res = empty_reply(request, beast_http::status::method_not_allowed);
    res.set(beast_http::field::allow, "GET,HEAD");
    res.content_length(0);
    return res;
  }
  // The router's own reading of the target, so a file is found by the same
  // path the request was routed by (an absolute-form target included).
  const http::TargetParts parts =
      http::split_target(std::string_view(request.target().data(), request.target().size()));
  std::string_view path = parts.path;
  if (path.substr(0, mount.size()) != mount) return std::nullopt;
  path.remove_prefix(mount.size());

  auto segments = safe_segments(path);
  if (!segments) return std::nullopt;

  std::error_code ec;
  const fs::path root = fs::canonical(base_, ec);
  if (ec) return std::nullopt;  // no folder, no files
  fs::path wanted = root;
  for (const auto& s : *segments) wanted /= s;

  const fs::path real = fs::canonical(wanted, ec);
  if (ec) {
    if (is_missing(ec.value())) return std::nullopt;
    return server_error(request);
  }
  // A link inside the folder may not lead out of it.
  if (!base::path_starts_with(real, root)) return std::nullopt;

  const fs::file_status status = fs::status(real, ec);
  if (ec) return is_missing(ec.value()) ? std::nullopt : std::optional(server_error(request));
  if (fs::is_directory(status)) {
    if (path.empty() || path.back() != '/') {
      http::HttpResponse res = empty_reply(request, beast_http::status::temporary_redirect);
      // A location starting "//" (or "/" and a backslash) would send the browser to
      // another site; a path on this server starts with exactly one "/".
      std::string_view sent = parts.path;
      sent.remove_prefix(std::min(sent.find_first_not_of("/\\"), sent.size()));
      std::string location = "/";
      location += sent;
      if (!sent.empty()) location += '/';
      if (parts.query) {
        location += '?';
        location += *parts.query;
      }
      res.set(beast_http::field::location, location);
      res.content_length(0);
      return res;
    }
    // The folder's index may be a link too; it may not lead out either.
    const fs::path index = fs::canonical(real / "index.html", ec);
    if (ec) return is_missing(ec.value()) ? std::nullopt : std::optional(server_error(request));
    if (!base::path_starts_with(index, root)) return std::nullopt;
    return answer_path(request, index, "text/html", cache_.get());
  }
  // "app.js/" names a folder that is not there.
  if (!path.empty() && path.back() == '/') return std::nullopt;
  return answer_path(request, real, content_type_for(segments->empty() ? "" : segments->back()),
                     cache_.get());
}

std::optional<http::HttpResponse> FileService::serve_file(const http::HttpRequest& request,
                                                    const fs::path& file,
                                                    std::string_view content_type,
                                                    CompressedFileCache* cache) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  return answer_path(request, ec ? file : absolute, content_type, cache);
}

}  // namespace qm::web
