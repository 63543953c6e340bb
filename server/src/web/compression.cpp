/*
 * Negotiates a content coding and encodes replies with brotli or zlib. compress_reply drives the
 * work: it filters by headers and length, marks the reply as varying, picks a coding from the
 * client's weights, then either encodes the body in memory or wraps its stream in a source that
 * encodes as it is pulled. Both paths share the window and format helpers, so a coding means the
 * same format whichever is taken. Headers are rewritten last, once the body is settled.
 */
#include "web/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "base/trim_spaces_and_tabs.h"

namespace qm::web {
namespace beast_http = boost::beast::http;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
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
  // Adding to i rather than subtracting the sizes keeps a haystack shorter than the needle from
  // wrapping the unsigned bound.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// A quality value in thousandths: "1", "0.5", "0.125"; nothing when malformed.
std::optional<int> read_qvalue(std::string_view text) {
  text = base::trim_spaces_and_tabs(text);
  // Five characters are a digit, a dot and three decimals, so scale is still at least 1 for each
  // digit it multiplies.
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
  // The first digit may be 1 with decimals after it: "1.000" passes as 1000, "1.5" adds up to 1500
  // and is refused.
  return value <= 1000 ? std::optional(value) : std::nullopt;
}

// The smallest window that holds `size` bytes, up to `largest`: a short input
// then costs the encoder a window of its own size (at quality 11 the match
// finder's tree grows with the window).
int brotli_window(std::optional<std::uint64_t> size, int largest) {
  // A window of n bits reaches back 2^n - 16 bytes, so the loop below shrinks it while the next
  // smaller one still covers the input. For 100000 bytes it stops at 17 bits: 131056 is enough,
  // 65520 is not. An unknown size gets the largest window allowed.
  int bits = std::clamp(largest, BROTLI_MIN_WINDOW_BITS, BROTLI_MAX_WINDOW_BITS);
  if (!size) return bits;
  while (bits > BROTLI_MIN_WINDOW_BITS && (std::uint64_t{1} << (bits - 1)) - 16 >= *size) --bits;
  return bits;
}

std::string brotli(std::string_view data, CompressionLevel level) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) throw std::runtime_error("brotli: input too large");
  std::string out(size, '\0');
  // size goes in as the capacity of the buffer and comes out as the encoded length, which the
  // resize below relies on.
  if (!BrotliEncoderCompress(level.brotli_quality, brotli_window(data.size(), level.brotli_window),
                             BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

// Adding 16 to zlib's window bits selects the gzip header and trailer; plain 15 gives the zlib
// wrapper.
int zlib_window_bits(ContentCoding coding) { return coding == ContentCoding::Gzip ? 15 + 16 : 15; }

// gzip or zlib, in one deflate call over the whole input.
std::string zlib_stream(std::string_view data, int window_bits, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: deflateInit2 failed");
  }
  // The buffer is sized for the worst case because deflate is called just once: anything but
  // Z_STREAM_END counts as failure.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  // Freed before the result is checked, so the throw below does not leak the encoder's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
  out.resize(written);
  return out;
}

// Input pieces of the inner source, fed to an encoder until it has output to give.
class CompressingSource : public http::BodySource {
 public:
  explicit CompressingSource(std::shared_ptr<http::BodySource> inner) : inner_(std::move(inner)) {}
  std::optional<std::uint64_t> length() const override { return std::nullopt; }

 protected:
  // The next input piece, empty at the end (the inner source's pieces are never
  // empty before it).
  std::string_view pull() { return inner_->next(); }
  std::optional<std::uint64_t> input_length() const { return inner_->length(); }

 private:
  std::shared_ptr<http::BodySource> inner_;
};

// Brotli keeps the output in its own buffer here. Each call to next() first hands out what is
// waiting there, and feeds more input only when nothing is left.
class BrotliSource final : public CompressingSource {
 public:
  BrotliSource(std::shared_ptr<http::BodySource> inner, CompressionLevel level)
      : CompressingSource(std::move(inner)),
        state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::runtime_error("brotli: out of memory");
    const std::optional<std::uint64_t> size = input_length();
    // Parameters have to be set before the first byte is compressed; brotli refuses changes after
    // that.
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY,
                              static_cast<uint32_t>(level.brotli_quality));
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LGWIN,
                              static_cast<uint32_t>(brotli_window(size, level.brotli_window)));
    if (size) {
      // The hint is a 32-bit parameter, so larger sizes are capped at 2^30 instead of being
      // truncated.
      BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_SIZE_HINT,
                                static_cast<uint32_t>(std::min<std::uint64_t>(*size, 1u << 30)));
    }
  }

  std::string_view next() override {
    while (true) {
      if (BrotliEncoderHasMoreOutput(state_.get())) {
        // n is the most that is wanted on input and the amount given on output. The bytes belong
        // to the encoder and hold only until its next call, so the caller must use a piece before
        // pulling another.
        std::size_t n = kOutPiece;
        const uint8_t* out = BrotliEncoderTakeOutput(state_.get(), &n);
        return {reinterpret_cast<const char*>(out), n};
      }
      if (finished_) return {};
      // Pulls only when the last piece is used up, since in_ merely views memory of the inner
      // source. An empty piece marks the end and is remembered, so the inner source is not asked
      // again.
      if (in_.empty() && !input_ended_) {
        in_ = pull();
        input_ended_ = in_.empty();
      }
      std::size_t avail_in = in_.size();
      const auto* next_in = reinterpret_cast<const uint8_t*>(in_.data());
      // No output space is offered, which makes the encoder hold its output for
      // BrotliEncoderTakeOutput.
      std::size_t avail_out = 0;
      const BrotliEncoderOperation op =
          input_ended_ ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
      if (!BrotliEncoderCompressStream(state_.get(), op, &avail_in, &next_in, &avail_out, nullptr,
                                       nullptr)) {
        throw std::runtime_error("brotli: compression failed");
      }
      // avail_in now counts the bytes left over, so this drops exactly the consumed ones; the rest
      // is offered again on the next round.
      in_.remove_prefix(in_.size() - avail_in);
      // Finished means the stream is complete and all output has been taken, so the loop can
      // return the empty end piece.
      finished_ = BrotliEncoderIsFinished(state_.get());
    }
  }

 private:
  static constexpr std::size_t kOutPiece = 64 * 1024;
  struct Destroy {
    void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliEncoderState, Destroy> state_;
  std::string_view in_;
  bool input_ended_ = false;
  bool finished_ = false;
};

// Unlike the brotli source, this one encodes into its own fixed buffer, which each deflate call
// overwrites. A returned piece is therefore valid only until the following next().
class ZlibSource final : public CompressingSource {
 public:
  ZlibSource(std::shared_ptr<http::BodySource> inner, int window_bits, int level)
      : CompressingSource(std::move(inner)), out_(kOutPiece, '\0') {
    if (deflateInit2(&zs_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("zlib: deflateInit2 failed");
    }
  }
  ~ZlibSource() override { deflateEnd(&zs_); }

  std::string_view next() override {
    while (!finished_) {
      // deflate advances next_in and avail_in itself, so input that did not fit this round stays
      // in place for the next one.
      if (zs_.avail_in == 0 && !input_ended_) {
        const std::string_view in = pull();
        input_ended_ = in.empty();
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs_.avail_in = static_cast<uInt>(in.size());
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      // Z_BUF_ERROR only says that no progress was possible this time and is not fatal. Once the
      // input has ended, Z_FINISH is repeated until Z_STREAM_END.
      const int rc = deflate(&zs_, input_ended_ ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw std::runtime_error("zlib: deflate failed");
      }
      const std::size_t n = out_.size() - zs_.avail_out;
      // deflate may swallow input without giving output yet. An empty piece would read as the end
      // of the body, so the loop goes on instead.
      if (n > 0) return {out_.data(), n};
    }
    return {};
  }

 private:
  static constexpr std::size_t kOutPiece = 64 * 1024;
  z_stream zs_{};
  std::string out_;
  bool input_ended_ = false;
  bool finished_ = false;
};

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
  // The order decides ties, as a later coding must beat the best weight strictly.
  constexpr std::array<ContentCoding, 3> kPreference = {ContentCoding::Brotli, ContentCoding::Gzip,
                                                        ContentCoding::Deflate};
  std::array<int, 3> quality = {-1, -1, -1};  // -1: not named
  int wildcard = -1;

  for (std::string_view rest = accept_encoding; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

    std::size_t semi = item.find(';');
    std::string_view name = base::trim_spaces_and_tabs(item.substr(0, semi));
    int q = 1000;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      std::size_t eq = params.find('=');
      if (eq == std::string_view::npos ||
          !iequals(base::trim_spaces_and_tabs(params.substr(0, eq)), "q"))
        continue;
      auto value = read_qvalue(params.substr(eq + 1));
      // The item is skipped as though it were not listed, so a "*" elsewhere may still cover that
      // coding.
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
    // An explicit 0 counts as named and is not overridden by the wildcard. For "gzip;q=0, *;q=0.5"
    // brotli and deflate get 500 and gzip 0, so brotli wins.
    const int q = quality[i] >= 0 ? quality[i] : wildcard;
    // Starting from 0 with a strict comparison leaves out refused (0) and unnamed (-1) codings
    // alike.
    if (q > best_q) {
      best = kPreference[i];
      best_q = q;
    }
  }
  return best;
}

std::string compress(ContentCoding coding, std::string_view data, CompressionLevel level) {
  if (coding == ContentCoding::Brotli) return brotli(data, level);
  return zlib_stream(data, zlib_window_bits(coding), level.zlib_level);
}

std::shared_ptr<http::BodySource> compressing_source(ContentCoding coding,
                                               std::shared_ptr<http::BodySource> inner,
                                               CompressionLevel level) {
  if (coding == ContentCoding::Brotli) {
    return std::make_shared<BrotliSource>(std::move(inner), level);
  }
  return std::make_shared<ZlibSource>(std::move(inner), zlib_window_bits(coding), level.zlib_level);
}

bool is_compressible(const http::HttpResponse& reply) {
  // A partial reply's range counts bytes of the unencoded file, so encoding it would make its
  // positions wrong.
  if (reply.count(beast_http::field::content_encoding) || reply.count(beast_http::field::content_range)) {
    return false;
  }
  std::uint64_t length = reply.body().size();
  if (auto it = reply.find(beast_http::field::content_length); it != reply.end()) {
    const std::string_view text = it->value();
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    // The declared length replaces the body's own size only if the whole field is a number that
    // fits.
    if (ec == std::errc() && end == text.data() + text.size()) length = declared;
  }
  if (length < kMinCompressBytes) return false;

  if (auto it = reply.find(beast_http::field::content_type); it != reply.end()) {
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

void compress_reply(beast_http::verb method, std::string_view accept_encoding, http::HttpResponse& reply) {
  if (!is_compressible(reply)) return;
  bool varies = false;
  for (const auto& field : boost::make_iterator_range(reply.equal_range(beast_http::field::vary))) {
    if (icontains(field.value(), "accept-encoding")) varies = true;
  }
  // Added before a coding is chosen, so that a reply sent unencoded also tells caches that it
  // depends on the request. insert keeps other "vary" fields in place.
  if (!varies) reply.insert(beast_http::field::vary, "accept-encoding");

  const std::optional<ContentCoding> coding = choose_coding(accept_encoding);
  if (!coding) return;
  if (reply.body().stream) {
    // Nothing is compressed until the frame pulls the body, which a HEAD never does.
    reply.body().stream = compressing_source(*coding, std::move(reply.body().stream));
  } else if (method == beast_http::verb::head && reply.version() >= 11) {
    reply.body().clear();  // chunked below: no length to work out
  } else if (!reply.body().empty()) {
    // A HEAD reply that still holds its GET body is encoded too: an HTTP/1.0
    // reply, which has no chunks, then announces the length its GET would.
    reply.body() = compress(*coding, reply.body());
  }
  // Any announced length was that of the unencoded body.
  reply.erase(beast_http::field::content_length);
  // The encoded length is not announced: the body goes out in chunks (HTTP/1.0
  // has none and ends the body by closing), for HEAD as for GET.
  if (reply.version() >= 11) reply.chunked(true);
  // Ranges are served against the plain file, so they cannot be offered for the encoded form.
  reply.erase(beast_http::field::accept_ranges);
  reply.set(beast_http::field::content_encoding, coding_name(*coding));
}

}  // namespace qm::web
