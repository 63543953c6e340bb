#pragma once
// Response compression: the layer between the localhost guard and the routes
// that encodes a reply with brotli, gzip or deflate when the client accepts one
// and the reply is worth it. Pure transforms, safe from any thread; compressing
// a large text reply costs CPU time, so the frame may run it as a blocking job.
// A pulled body (a file) is only wrapped here, and compressed piece by piece as
// the frame writes it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "http/http_types.h"

namespace qm::web {

enum class ContentCoding { Brotli, Gzip, Deflate };

// The "content-encoding" token: "br", "gzip" or "deflate".
std::string_view coding_name(ContentCoding coding);

// How hard to compress, per library: brotli's quality (0-11) and largest window
// (in bits: the window is the smallest that holds a body of known length, up to
// this), and zlib's level (1-9, for gzip and deflate).
struct CompressionLevel {
  int brotli_quality;
  int brotli_window;
  int zlib_level;
};
// Replies made per request. With these levels brotli comes out both smaller and
// faster than gzip on a 10 MB diff reply and on a 200 KB minified script alike
// (bench/compression_bench.cpp measures them): below quality 5 brotli loses to
// gzip on the script's size, and past a 1 MiB window it loses on the diff's time
// while gaining little size. zlib keeps its default level.
inline constexpr CompressionLevel kDynamicLevel{5, 20, 6};
// Bodies compressed as they are sent (files): the same, with a 256 KiB window.
// The encoder's memory follows its window (about 3.7 MiB here, 10.7 MiB at 1 MiB),
// and it is held for the whole download; the body comes out about 5% larger.
inline constexpr CompressionLevel kStreamLevel{5, 18, 6};
// Files compressed once and kept (compressed_file_cache.h): the highest levels.
inline constexpr CompressionLevel kStaticLevel{11, 24, 9};
// Replies shorter than this are sent as they are: the encoding's framing would
// outweigh the saving.
inline constexpr std::size_t kMinCompressBytes = 32;

// The coding to use for an "accept-encoding" header: the supported coding with
// the highest quality value ("q", default 1; 0 refuses), "*" standing for any coding
// not named; ties go to brotli, then gzip, then deflate. Nothing when none of them is
// acceptable.
std::optional<ContentCoding> choose_coding(std::string_view accept_encoding);

// `data` encoded at `level`; deflate is the zlib format, which is what HTTP's
// "deflate" means. Throws std::runtime_error when the library fails (out of
// memory).
std::string compress(ContentCoding coding, std::string_view data,
                     CompressionLevel level = kDynamicLevel);

// A source whose pieces are those of `inner` encoded as one stream, made as they
// are pulled: one piece of input and the encoder's window are held at a time.
// Its length is unknown. A failing encoder or inner source throws from next().
std::shared_ptr<http::BodySource> compressing_source(ContentCoding coding,
                                               std::shared_ptr<http::BodySource> inner,
                                               CompressionLevel level = kStreamLevel);

// True when the reply may be compressed at all: no "content-encoding" or
// "content-range" yet, at least kMinCompressBytes long (by its "content-length"
// when it has one, else its body), and a content type other than gRPC (gRPC-Web
// excepted), images (SVG excepted) and event streams. A reply without a content
// type counts as compressible.
bool is_compressible(const http::HttpResponse& reply);

// The layer's work on one reply. `method` and `accept_encoding` are the request's.
// A compressible reply gets "vary: accept-encoding" (unless its "vary" names it
// already); when a coding is chosen, its body is encoded (a pulled body as it is
// pulled) and it loses "content-length" and "accept-ranges" and gains
// "content-encoding"; with no length to announce, an HTTP/1.1 reply is chunked.
// A HEAD reply gets the same headers as its GET would.
void compress_reply(boost::beast::http::verb method, std::string_view accept_encoding,
                    http::HttpResponse& reply);

}  // namespace qm::web
