#pragma once
// POST /api/workstreams/artifacts: files for workstream tickets, sent as
// multipart/form-data, each part named "files" one file (other parts are
// skipped). Each file is stored in the artifacts folder under a new random
// name and described by one artifact descriptor; 201 {"artifacts": […]} lists
// them in the order sent. An agent attaches a file by passing its descriptor
// unchanged in the "artifacts" of a new ticket or entry. Storing writes no row
// and sends no event.
//
// The body streams: each part goes to its temporary file as it arrives, in
// writes of at most 1 MiB on the blocking pool, so an upload holds at most
// that much whatever its files' sizes. Limits, each a 400: 20 files; a file
// over Config::workstream_max_upload_bytes ("<name> is larger than the
// <n>-byte limit", checked before each write, nothing of it kept); a body that
// cannot be read (malformed, cut short, a client gone, over the route's limit
// of 20 files plus 1 MiB) gives "bad multipart upload: " and the reader's one
// text. The failing part's temporary file is removed; files stored before it
// stay, unlisted. A write or rename failure is a 500.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/request_context.h"
#include "http/router.h"

namespace qm::api::artifacts {

inline constexpr std::size_t kMaxFilesPerUpload = 20;

// 20 files at `per_file` bytes plus 1 MiB for the multipart framing and other
// fields, saturating at the largest value instead of wrapping.
std::uint64_t upload_body_limit(std::uint64_t per_file);

boost::asio::awaitable<http::HttpResponse> upload(std::shared_ptr<state::AppState> state,
                                            http::RequestContext& ctx);

// Mounts the route with its streamed body and limit.
void artifact_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::artifacts
