#pragma once
// What the server answers besides its JSON API, mounted on the HTTP frame:
//   GET /api/docs/guide, /api/docs/agents   the two embedded documents;
//   "/assets", "/workstream-files"          the asset and upload folders;
//   the fallback                            the web folder, else index.html;
// and the response-compression layer over every reply that passed the guard.
// Files are found, opened and (front-end files) compressed once on the blocking
// pool; their contents are read 64 KiB at a time as the reply is written, on the
// connection's strand, as such a read of a local regular file does not stall.
#include "http/router.h"
#include "http/service.h"

namespace qm {
struct Config;
}

namespace qm::api {

// Registers the document endpoints, the two static mounts and the front-end
// fallback. Reads the web and artifacts folders from `config` once, here.
void site_routes(http::Router& router, const Config& config);

// Adds response compression as a reply transform (call it before any transform
// that must see the encoded reply).
void add_response_compression(http::Service& service);

}  // namespace qm::api
