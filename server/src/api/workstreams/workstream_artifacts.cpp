#include "api/workstreams/workstream_artifacts.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/workstreams/workstreams.h"
#include "base/api_error.h"
#include "base/id.h"
#include "base/os_error.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "config/config.h"
#include "http/json_fields.h"
#include "http/multipart_reader.h"
#include "http/responses.h"
#include "runtime/blocking.h"
#include "runtime/disk_full.h"
#include "runtime/log.h"
#include "workstreams/artifact_file.h"
#include "workstreams/records.h"

namespace qm::api::artifacts {

namespace {

namespace beast_http = boost::beast::http;
namespace ws = qm::workstreams;
using json_fields::JsonObject;

// A run of a part's content written at once. Two runs are held per upload:
// one written while the next arrives.
constexpr std::size_t kWriteBytes = 2 << 20;

// A failed file step of an upload: a full disk is named as the cause (503: the
// server cannot take the file now) and noted for the health reply; anything
// else is an internal error. `step` is "failed to write upload" or "failed to
// finalize upload".
ApiError upload_error(const char* step, const std::system_error& e,
                      const std::filesystem::path& dir) {
  if (runtime::is_out_of_space_errno(e.code().value())) {
    if (runtime::note_disk_full(dir.string())) {
      logging::warn("veld_mark", "an upload failed for lack of disk space",
                    {{"path", dir.string()}, {"error", e.what()}});
    }
    return ApiError::unavailable(std::string(step) + ": no space left on the disk (" +
                                 base::os_error_text(e.code()) + ")");
  }
  return ApiError::internal(std::string(step) + ": " + e.what());
}

// File work of the upload on the blocking pool. The jobs own the file object
// with the coroutine, so a request that ends while one runs leaves nothing
// dangling; the file removes its temporary form once nobody holds it.
boost::asio::awaitable<std::shared_ptr<ws::ArtifactFile>> create_file(std::filesystem::path dir) {
  auto job = [dir = std::move(dir)] {
    try {
      return std::make_shared<ws::ArtifactFile>(dir);
    } catch (const std::system_error& e) {
      throw upload_error("failed to write upload", e, dir);
    }
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

// Writes `bytes` and empties it, keeping its memory for the next piece: fresh
// memory for every MiB costs a page fault per page, which is most of an
// upload's time on a virtual machine.
boost::asio::awaitable<void> append(std::shared_ptr<ws::ArtifactFile> file,
                                    std::shared_ptr<std::string> bytes) {
  auto job = [file = std::move(file), bytes] {
    try {
      file->append(*bytes);
    } catch (const std::system_error& e) {
      throw upload_error("failed to write upload", e, file->folder());
    }
  };
  co_await runtime::run_blocking(std::move(job));
  bytes->clear();
}

// A file whose content has all arrived, waiting under its temporary name
// until the upload's end.
struct ReceivedFile {
  std::shared_ptr<ws::ArtifactFile> file;
  std::optional<std::string> extension;
};

// Flushes each file, moves it to its stored name and flushes the folder's
// names, all in one job at the end of the upload: a flush awaited after each
// file would hold up the reading of the next, while by the end the write-back
// begun as the bytes came in has done most of the work. Gives the stored names
// in order.
boost::asio::awaitable<std::vector<std::string>> finish_all(std::vector<ReceivedFile> files,
                                                            std::filesystem::path dir) {
  auto job = [files = std::move(files), dir = std::move(dir)] {
    std::vector<std::string> names;
    try {
      if (files.empty()) return names;
      for (const ReceivedFile& f : files) names.push_back(f.file->finish(f.extension));
      ws::ArtifactFile::sync_folder(dir);
      // Only a write that happened says the disk has room again: finishing an
      // upload refused before any file was whole must not clear its note.
      runtime::note_write_succeeded(dir.string());
    } catch (const std::system_error& e) {
      throw upload_error("failed to finalize upload", e, dir);
    }
    return names;
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

// The two runs of an upload: `full` is written while `next` fills.
struct RunBuffers {
  std::shared_ptr<std::string> full;
  std::shared_ptr<std::string> next;
};

// Reads the current part's content into `into` (empty on entry) until it
// holds a run or the part ends; false at the part's end.
boost::asio::awaitable<bool> read_run(http::MultipartReader& parts, std::string& into,
                                      std::uint64_t& size, std::uint64_t limit,
                                      const std::string& name) {
  for (;;) {
    const std::string_view piece = co_await parts.next_piece();
    if (piece.empty()) co_return false;
    if (piece.size() > limit - size) {
      throw ApiError::bad_request(name + " is larger than the " + std::to_string(limit) +
                                  "-byte limit");
    }
    size += piece.size();
    into.append(piece);
    if (into.size() >= kWriteBytes) co_return true;
  }
}

// One part named "files", from its first piece to its last byte written; its
// descriptor waits for the stored name. Each run is written while the next
// one is read from the socket, so the disk and the network work side by side.
boost::asio::awaitable<ws::Artifact> receive_part(http::MultipartReader& parts, const http::PartHeaders& part,
                                                  std::filesystem::path dir, std::uint64_t limit,
                                                  RunBuffers& runs,
                                                  std::vector<ReceivedFile>& received) {
  using namespace boost::asio::experimental::awaitable_operators;
  ws::Artifact a;
  a.name = part.filename.value_or("file");
  // Shown as U+FFFD, two names that differ only in such bytes would read alike.
  if (!base::is_valid_utf8(a.name)) throw ApiError::bad_request("file name is not valid UTF-8");
  a.mime = part.content_type;
  a.type =
      a.mime && a.mime->starts_with("image/") ? ws::ArtifactType::image : ws::ArtifactType::file;
  std::shared_ptr<ws::ArtifactFile> file = co_await create_file(std::move(dir));
  runs.full->clear();
  runs.next->clear();
  std::uint64_t size = 0;
  bool more = co_await read_run(parts, *runs.full, size, limit, a.name);
  while (more) {
    // A failure of either side cancels the other; a write that has started
    // runs to its end first (it owns its file and run).
    auto writing = append(file, runs.full);
    auto reading = read_run(parts, *runs.next, size, limit, a.name);
    more = co_await (std::move(writing) && std::move(reading));
    std::swap(runs.full, runs.next);
  }
  if (!runs.full->empty()) co_await append(file, runs.full);
  received.push_back(ReceivedFile{std::move(file), ws::upload_extension(a.name)});
  a.id = base::new_id();
  a.size = static_cast<std::int64_t>(size);
  co_return a;
}

}  // namespace

std::uint64_t upload_body_limit(std::uint64_t per_file) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kSlack = 1 << 20;
  if (per_file > (kMax - kSlack) / kMaxFilesPerUpload) return kMax;
  return per_file * kMaxFilesPerUpload + kSlack;
}

boost::asio::awaitable<http::HttpResponse> upload(std::shared_ptr<state::AppState> state,
                                            http::RequestContext& ctx) {
  http::MultipartReader parts = ctx.multipart();
  const std::filesystem::path dir = state->config->artifacts_dir;
  const std::uint64_t limit = state->config->workstream_max_upload_bytes;
  std::vector<ws::Artifact> stored;
  std::vector<ReceivedFile> received;
  // Two runs for every part, kept from part to part; a write job holds the
  // run it writes.
  RunBuffers runs{std::make_shared<std::string>(), std::make_shared<std::string>()};
  runs.full->reserve(kWriteBytes + (64 << 10));
  runs.next->reserve(kWriteBytes + (64 << 10));
  std::exception_ptr refused;
  try {
    for (;;) {
      const std::optional<http::PartHeaders> part = co_await parts.next_part();
      if (!part) break;
      if (part->name != "files") continue;
      if (stored.size() == kMaxFilesPerUpload) {
        throw ApiError::bad_request("at most " + std::to_string(kMaxFilesPerUpload) +
                                    " files per upload");
      }
      stored.push_back(co_await receive_part(parts, *part, dir, limit, runs, received));
    }
  } catch (const http::MultipartError& e) {
    refused = std::make_exception_ptr(
        ApiError::bad_request(std::string("bad multipart upload: ") + e.what()));
  } catch (...) {
    refused = std::current_exception();
  }
  // The files received whole before a refusal are stored all the same.
  const std::vector<std::string> names = co_await finish_all(std::move(received), dir);
  if (refused) std::rethrow_exception(refused);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    stored[i].url = "/workstream-files/" + names[i];
    stored[i].created_at = base::now_rfc3339();
  }
  http::HttpResponse res = http::json_object_response([&](JsonObject& obj) {
    json_fields::write_array_field(obj, "artifacts", stored, workstreams::write_artifact);
  });
  res.result(beast_http::status::created);
  co_return res;
}

void artifact_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api_streamed(
      beast_http::verb::post, "/workstreams/artifacts",
      [state](http::RequestContext& ctx) { return upload(state, ctx); },
      upload_body_limit(state->config->workstream_max_upload_bytes));
}

}  // namespace qm::api::artifacts
