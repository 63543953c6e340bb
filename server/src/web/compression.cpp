#include "web/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <boost/range/iterator_range.hpp>

#include <array>
#include <charconv>
#include <stdexcept>

namespace qm::api::web {
namespace http = boost::beast::http;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool icontains(std::string_view haystack, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// A quality value in thousandths: "1", "0.5", "0.125"; nothing when malformed.
std::optional<int> read_qvalue(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (text[0] != '0' && text[0] != '1') return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  if (text[1] != '.') return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value <= 1000 ? std::optional(value) : std::nullopt;
}

std::string brotli(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) throw std::runtime_error("brotli: input too large");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

// gzip (window bits 31) or zlib (15), in one deflate call over the whole input.
std::string zlib_stream(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("zlib: deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
  out.resize(written);
  return out;
}

}  // namespace

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli:
      return "br";
    case ContentCoding::Gzip:
      return "gzip";
    case ContentCoding::Deflate:
      return "deflate";
  }
  return "identity";
}

std::optional<ContentCoding> choose_coding(std::string_view accept_encoding) {
  constexpr std::array<ContentCoding, 3> kPreference = {ContentCoding::Brotli, ContentCoding::Gzip,
                                                        ContentCoding::Deflate};
  std::array<int, 3> quality = {-1, -1, -1};  // -1: not named
  int wildcard = -1;

  for (std::string_view rest = accept_encoding; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

    std::size_t semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    int q = 1000;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      std::size_t eq = params.find('=');
      if (eq == std::string_view::npos || !iequals(trim(params.substr(0, eq)), "q")) continue;
      auto value = read_qvalue(params.substr(eq + 1));
      if (!value) continue;  // an unreadable weight is no consent
      q = *value;
    }
    if (name == "*") {
      wildcard = q;
      continue;
    }
    for (std::size_t i = 0; i < kPreference.size(); ++i) {
      if (iequals(name, coding_name(kPreference[i]))) quality[i] = q;
    }
  }

  std::optional<ContentCoding> best;
  int best_q = 0;
  for (std::size_t i = 0; i < kPreference.size(); ++i) {
    const int q = quality[i] >= 0 ? quality[i] : wildcard;
    if (q > best_q) {
      best = kPreference[i];
      best_q = q;
    }
  }
  return best;
}

std::string compress(ContentCoding coding, std::string_view data, int brotli_quality) {
  switch (coding) {
    case ContentCoding::Brotli:
      return brotli(data, brotli_quality);
    case ContentCoding::Gzip:
      return zlib_stream(data, 15 + 16);
    case ContentCoding::Deflate:
      return zlib_stream(data, 15);
  }
  throw std::logic_error("unknown content coding");
}

bool is_compressible(const HttpResponse& reply) {
  if (reply.count(http::field::content_encoding) || reply.count(http::field::content_range)) {
    return false;
  }
  std::uint64_t length = reply.body().size();
  if (auto it = reply.find(http::field::content_length); it != reply.end()) {
    const std::string_view text = it->value();
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec == std::errc() && end == text.data() + text.size()) length = declared;
  }
  if (length < kMinCompressBytes) return false;

  if (auto it = reply.find(http::field::content_type); it != reply.end()) {
    const std::string_view type = it->value();
    auto starts = [&](std::string_view prefix) {
      return type.size() >= prefix.size() && iequals(type.substr(0, prefix.size()), prefix);
    };
    if (starts("application/grpc") && !iequals(type, "application/grpc-web")) return false;
    if (starts("image/") && !iequals(type, "image/svg+xml")) return false;
    if (starts("text/event-stream")) return false;
  }
  return true;
}

void compress_reply(http::verb method, std::string_view accept_encoding, HttpResponse& reply) {
  if (!is_compressible(reply)) return;
  bool varies = false;
  for (const auto& field : boost::make_iterator_range(reply.equal_range(http::field::vary))) {
    if (icontains(field.value(), "accept-encoding")) varies = true;
  }
  if (!varies) reply.insert(http::field::vary, "accept-encoding");

  const std::optional<ContentCoding> coding = choose_coding(accept_encoding);
  if (!coding) return;
  // A HEAD reply that still holds its GET body is encoded too, so that whatever
  // measures it afterwards measures what a GET would send; one without a body
  // only gets the headers.
  if (!reply.body().empty()) reply.body() = compress(*coding, reply.body());
  reply.erase(http::field::content_length);
  // The encoded length is not announced: like a streamed encoding, the body goes
  // out in chunks (HTTP/1.0 has none and ends the body by closing).
  if (method != http::verb::head && reply.version() >= 11) reply.chunked(true);
  reply.erase(http::field::accept_ranges);
  reply.set(http::field::content_encoding, coding_name(*coding));
}

}  // namespace qm::api::web
