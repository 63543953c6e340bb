#pragma once
// Response compression: the layer between the localhost guard and the routes
// that encodes a reply with brotli, gzip or deflate when the client accepts one
// and the reply is worth it. Pure transforms, safe from any thread; compressing
// a large reply costs CPU time, so the frame may run it as a blocking job.
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "http/http_types.h"

namespace qm::api::web {

enum class ContentCoding { Brotli, Gzip, Deflate };

// The "content-encoding" token: "br", "gzip" or "deflate".
std::string_view coding_name(ContentCoding coding);

// Brotli's quality for replies. The library's default (11) spends seconds on a
// multi-megabyte diff reply; this level keeps a 10 MB reply near 100 ms while still
// coming out smaller than gzip (bench/compression_bench.cpp measures both).
inline constexpr int kBrotliQuality = 3;
// Replies shorter than this are sent as they are: the encoding's framing would
// outweigh the saving.
inline constexpr std::size_t kMinCompressBytes = 32;

// The coding to use for an "accept-encoding" header: the supported coding with
// the highest quality value ("q", default 1; 0 refuses), "*" standing for any coding
// not named; ties go to brotli, then gzip, then deflate. Nothing when none of them is
// acceptable.
std::optional<ContentCoding> choose_coding(std::string_view accept_encoding);

// `data` encoded: brotli at kBrotliQuality, gzip and deflate (the zlib format, which
// is what HTTP's "deflate" means) at zlib's default level. Throws std::runtime_error
// when the library fails (out of memory).
std::string compress(ContentCoding coding, std::string_view data,
                     int brotli_quality = kBrotliQuality);

// True when the reply may be compressed at all: no "content-encoding" or
// "content-range" yet, at least kMinCompressBytes long (by its "content-length"
// when it has one, else its body), and a content type other than gRPC (gRPC-Web
// excepted), images (SVG excepted) and event streams. A reply without a content
// type counts as compressible.
bool is_compressible(const HttpResponse& reply);

// The layer's work on one reply. `method` and `accept_encoding` are the request's.
// A compressible reply gets "vary: accept-encoding" (unless its "vary" names it
// already); when a coding is chosen, its body is encoded and it loses
// "content-length" and "accept-ranges" and gains "content-encoding". A HEAD reply
// gets the same headers as its GET would; its body, if it still has one, is
// encoded like the GET's.
void compress_reply(boost::beast::http::verb method, std::string_view accept_encoding,
                    HttpResponse& reply);

}  // namespace qm::api::web
