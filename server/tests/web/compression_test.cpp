/*
 * Checks the choice of a content coding from an Accept-Encoding header, the compression of whole
 * strings and of pulled streams, and the rewriting of HTTP replies. Packed bytes are mostly judged
 * by decoding them with zlib or Brotli directly and comparing with the input, so the tests do not
 * depend on the exact output of an encoder. Streams are pulled piece by piece until an empty
 * piece, which is the end signal shared by the sources and the helpers here.
 */
#include "web/compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/response_header.h"

namespace qm::web {
using http::BodySource;
using http::HttpResponse;
using http::collect_body;
using http::set_body_source;
namespace {

namespace beast_http = boost::beast::http;

// `window_bits` also picks the container zlib expects: 15 means a zlib header, and adding 16 means
// a gzip one.
std::string inflate_all(const std::string& data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // The output buffer is reused each round and only its filled part is kept. Truncated input ends
  // the loop with an error code instead of Z_STREAM_END, so the check after it catches a stream
  // that was never finished.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Decodes in one call into a fixed 1 MiB buffer: `size` goes in as the room and comes back as the
// decoded length. Test data larger than that would fail here, whatever the encoder did.
std::string unbrotli(const std::string& data) {
  std::string out(1 << 20, '\0');
  size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

// Decodes a body as a client would, by the name in "content-encoding".
std::string decode(std::string_view coding, const std::string& body) {
  if (coding == "br") return unbrotli(body);
  if (coding == "gzip") return inflate_all(body, 15 + 16);
  if (coding == "deflate") return inflate_all(body, 15);  // zlib format, not raw deflate
  ADD_FAILURE() << "unknown coding " << coding;
  return {};
}

// Rows stop once fewer than 40 bytes of room are left, enough for one more row and the closing
// "0]}", so the result ends slightly under `size`.
std::string json_of(std::size_t size) {
  std::string s = "{\"rows\":[";
  for (int i = 0; s.size() + 40 < size; ++i)
    s += "{\"k\":\"add\",\"n\":" + std::to_string(i) + "},";
  s += "0]}";
  return s;
}

// A null `type` leaves content-type out. The content length is set up front so that tests can see
// whether compression removes it; 11 is HTTP/1.1.
HttpResponse reply(std::string body, const char* type) {
  HttpResponse res{beast_http::status::ok, 11};
  if (type) res.set(beast_http::field::content_type, type);
  res.body() = std::move(body);
  res.content_length(res.body().size());
  return res;
}

using testing::header;

TEST(ChooseCoding, FollowsQualityValues) {
  using C = ContentCoding;
  struct Case {
    const char* header;
    std::optional<C> coding;
  };
  // Equal qualities go to Brotli, as in "br;q=1.0, gzip;q=1". In "*;q=0.5, br;q=0" the explicit
  // zero rules out Brotli and the star still admits gzip. A quality that is out of range or not a
  // number drops its own entry only, so "gzip;q=abc, deflate;q=0.1" gives deflate.
  const Case cases[] = {
      {"gzip, deflate, br, zstd", C::Brotli},
      {"gzip", C::Gzip},
      {"deflate", C::Deflate},
      {"GZIP", C::Gzip},
      {"br;q=0.5, gzip;q=0.8", C::Gzip},
      {"br;q=1.0, gzip;q=1", C::Brotli},
      {"gzip;q=0.2, deflate;q=0.9", C::Deflate},
      {"br;q=0, gzip;q=0, deflate", C::Deflate},
      {"br;q=0, gzip;q=0", std::nullopt},
      {"gzip;q=0.000", std::nullopt},
      {"*", C::Brotli},
      {"*;q=0.5, br;q=0", C::Gzip},
      {"identity", std::nullopt},
      {"zstd, compress", std::nullopt},
      {"", std::nullopt},
      {"gzip;q=2", std::nullopt},
      {"gzip;q=abc, deflate;q=0.1", C::Deflate},
      {" gzip ; q=0.5 ", C::Gzip},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_coding(c.header), c.coding) << c.header;
}

// `data` in pieces of the given sizes, in turn.
class PiecesSource final : public BodySource {
 public:
  // `sizes` must not be empty, as next() takes a remainder by its length, and must hold no zero,
  // which would yield an empty piece and look like the end.
  PiecesSource(std::string data, std::vector<std::size_t> sizes)
      : data_(std::move(data)), sizes_(std::move(sizes)) {}
  std::optional<std::uint64_t> length() const override { return data_.size(); }
  std::string_view next() override {
    // The last piece is cut to what remains, and once nothing remains each further call gives an
    // empty piece.
    const std::size_t n = std::min(sizes_[count_++ % sizes_.size()], data_.size() - offset_);
    // The view points into data_, so it is valid only while this source lives.
    std::string_view piece(data_.data() + offset_, n);
    offset_ += n;
    return piece;
  }

 private:
  std::string data_;
  std::vector<std::size_t> sizes_;
  std::size_t offset_ = 0;
  std::size_t count_ = 0;
};

// Each piece is copied before the next pull, since a source may reuse the memory behind its view.
std::string pull_all(BodySource& source) {
  std::string out;
  for (std::string_view piece = source.next(); !piece.empty(); piece = source.next()) {
    out.append(piece);
  }
  return out;
}

// Text that compresses poorly, so that an encoder has output to give often.
std::string noisy(std::size_t n) {
  // The fixed seed and wrapping unsigned arithmetic give the same text on every run, so a failure
  // can be repeated.
  std::string s;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return s;
}

TEST(Compress, EveryCodingRoundTripsInOnePieceOrAsAStream) {
  struct Input {
    const char* name;
    std::string data;
    std::vector<std::size_t> pieces;
  };
  // The uneven sizes make piece borders fall at odd places: two rounds of 1 + 70000 + 4093 + 65536
  // take 278260 of the 400000 bytes, and the third ends with a cut piece of 47646.
  const Input inputs[] = {
      {"empty", "", {65536}},
      {"one byte", "x", {65536}},
      {"JSON in file-sized pieces", json_of(300000), {65536}},
      {"noise in uneven pieces", noisy(400000), {1, 70000, 4093, 65536}},
  };
  for (const auto& in : inputs) {
    for (ContentCoding coding :
         {ContentCoding::Brotli, ContentCoding::Gzip, ContentCoding::Deflate}) {
      const std::string name = std::string(in.name) + " " + std::string(coding_name(coding));
      for (CompressionLevel level : {kDynamicLevel, kStaticLevel}) {
        EXPECT_EQ(decode(coding_name(coding), compress(coding, in.data, level)), in.data) << name;
      }
      auto source = compressing_source(coding, std::make_shared<PiecesSource>(in.data, in.pieces));
      // The packed length is unknown until the input has been read, so none may be announced,
      // although the inner source knows its own.
      EXPECT_FALSE(source->length().has_value()) << name;
      const std::string packed = pull_all(*source);
      EXPECT_EQ(decode(coding_name(coding), packed), in.data) << name;
      EXPECT_TRUE(source->next().empty()) << name << ": ended for good";
    }
  }
  // JSON shrinks well whichever way it is compressed.
  const std::string json = json_of(300000);
  for (ContentCoding coding :
       {ContentCoding::Brotli, ContentCoding::Gzip, ContentCoding::Deflate}) {
    EXPECT_LT(compress(coding, json).size(), json.size() / 4) << coding_name(coding);
  }
}

// A failing input cannot be hidden as a short body: the stream fails too.
TEST(Compress, AStreamWhoseInputFailsFails) {
  // Three pieces of 65536 bytes are given and the fourth call throws, so an encoder may already
  // have handed out output when the input fails.
  struct Failing final : BodySource {
    std::optional<std::uint64_t> length() const override { return std::nullopt; }
    std::string_view next() override {
      if (calls++ == 3) throw std::runtime_error("read failed");
      return text;
    }
    int calls = 0;
    std::string text = noisy(65536);
  };
  for (ContentCoding coding :
       {ContentCoding::Brotli, ContentCoding::Gzip, ContentCoding::Deflate}) {
    auto source = compressing_source(coding, std::make_shared<Failing>());
    EXPECT_THROW(pull_all(*source), std::runtime_error) << coding_name(coding);
  }
}

TEST(CompressReply, EncodesAcceptedCodingAndVaries) {
  const std::string body = json_of(10 * 1024);
  for (const char* accept : {"gzip", "br", "deflate", "gzip, deflate, br"}) {
    HttpResponse res = reply(body, "application/json");
    // Set so that its removal can be checked: offsets into the plain body do not fit the encoded
    // one.
    res.set(beast_http::field::accept_ranges, "bytes");
    compress_reply(beast_http::verb::get, accept, res);
    const std::string coding = header(res, beast_http::field::content_encoding);
    // The dereference needs a header that yields a coding, as all four here do.
    EXPECT_EQ(coding, std::string(coding_name(*choose_coding(accept)))) << accept;
    EXPECT_EQ(header(res, beast_http::field::vary), "accept-encoding") << accept;
    EXPECT_EQ(header(res, beast_http::field::content_length), "<none>") << accept;
    EXPECT_EQ(header(res, beast_http::field::accept_ranges), "<none>") << accept;
    EXPECT_TRUE(res.chunked()) << accept;
    EXPECT_EQ(decode(coding, res.body()), body) << accept;
  }
}

TEST(CompressReply, LeavesAloneWhatIsNotWorthOrNotSafeToEncode) {
  const std::string big = json_of(4096);
  struct Case {
    const char* name;
    HttpResponse res;
  };
  std::vector<Case> cases;
  cases.push_back({"20-byte JSON", reply("{\"ok\":true,\"n\":1234}", "application/json")});
  cases.push_back({"31 bytes", reply(std::string(31, 'a'), "text/plain")});
  cases.push_back({"PNG", reply(big, "image/png")});
  cases.push_back({"JPEG", reply(big, "image/jpeg")});
  cases.push_back({"gRPC", reply(big, "application/grpc")});
  cases.push_back({"gRPC+proto", reply(big, "application/grpc+proto")});
  cases.push_back({"event stream", reply(big, "text/event-stream; charset=utf-8")});
  {
    // Content-Range counts bytes of the plain file, so encoding this part would make its offsets
    // wrong.
    HttpResponse ranged = reply(big, "text/javascript");
    ranged.result(beast_http::status::partial_content);
    ranged.set(beast_http::field::content_range, "bytes 0-4095/9000");
    cases.push_back({"ranged", std::move(ranged)});
  }
  {
    // A second coding on top would no longer match the header, and a client would decode only one
    // layer.
    HttpResponse encoded = reply(big, "application/json");
    encoded.set(beast_http::field::content_encoding, "gzip");
    cases.push_back({"already encoded", std::move(encoded)});
  }
  for (auto& c : cases) {
    const std::string before = c.res.body();
    compress_reply(beast_http::verb::get, "br, gzip, deflate", c.res);
    EXPECT_EQ(c.res.body(), before) << c.name;
    // These replies are the same whatever the client accepts, so a Vary would only split caches.
    EXPECT_EQ(c.res.count(beast_http::field::vary), 0u) << c.name;
    EXPECT_NE(header(c.res, beast_http::field::content_length), "<none>") << c.name;
  }
}

TEST(CompressReply, CompressesSvgGrpcWebAndUntypedReplies) {
  const std::string big = json_of(4096);
  // The list type is spelled out because nullptr among string literals would stop its deduction.
  // "application/grpc-web" is compressed while "application/grpc" and "application/grpc+proto" are
  // not, so a bare prefix match on the type would be wrong.
  for (const char* type : std::initializer_list<const char*>{
           "image/svg+xml", "application/grpc-web", "text/html", nullptr}) {
    HttpResponse res = reply(big, type);
    compress_reply(beast_http::verb::get, "gzip", res);
    EXPECT_EQ(header(res, beast_http::field::content_encoding), "gzip") << (type ? type : "none");
  }
}

// The plain reply still needs Vary: without it a cache could give this form to clients that accept
// a coding, or the reverse.
TEST(CompressReply, VaryWithoutAnAcceptableCoding) {
  HttpResponse res = reply(json_of(4096), "application/json");
  const std::string before = res.body();
  compress_reply(beast_http::verb::get, "identity", res);
  EXPECT_EQ(res.body(), before);
  EXPECT_EQ(header(res, beast_http::field::vary), "accept-encoding");
  EXPECT_EQ(header(res, beast_http::field::content_encoding), "<none>");
  EXPECT_EQ(header(res, beast_http::field::content_length), std::to_string(before.size()));
}

// The name is looked for inside the list and without regard to case. When it is missing, a second
// Vary line is added and the first stays as it was.
TEST(CompressReply, KeepsAnExistingVary) {
  HttpResponse named = reply(json_of(4096), "application/json");
  named.set(beast_http::field::vary, "Origin, Accept-Encoding");
  compress_reply(beast_http::verb::get, "gzip", named);
  EXPECT_EQ(named.count(beast_http::field::vary), 1u);

  HttpResponse other = reply(json_of(4096), "application/json");
  other.set(beast_http::field::vary, "origin");
  compress_reply(beast_http::verb::get, "gzip", other);
  EXPECT_EQ(other.count(beast_http::field::vary), 2u);
}

// GET and HEAD of one reply must be framed alike: a compressed HTTP/1.1 reply is
// chunked for both, whether its body is text, a source, or (a HEAD of a file)
// not there at all; the HEAD's body is never compressed for nothing.
TEST(CompressReply, HeadGetsTheHeadersOfItsGet) {
  const std::string body = json_of(10 * 1024);
  struct Case {
    const char* name;
    bool source;
  };
  for (const Case& c : {Case{"text", false}, Case{"source", true}}) {
    for (beast_http::verb method : {beast_http::verb::get, beast_http::verb::head}) {
      HttpResponse res = reply(body, "text/html");
      if (c.source)
        set_body_source(res, std::make_shared<PiecesSource>(body, std::vector<std::size_t>{65536}));
      res.set(beast_http::field::accept_ranges, "bytes");
      compress_reply(method, "br", res);
      const std::string name = std::string(c.name) + " " + std::string(beast_http::to_string(method));
      EXPECT_EQ(header(res, beast_http::field::content_encoding), "br") << name;
      EXPECT_EQ(header(res, beast_http::field::vary), "accept-encoding") << name;
      EXPECT_EQ(header(res, beast_http::field::content_length), "<none>") << name;
      EXPECT_EQ(header(res, beast_http::field::accept_ranges), "<none>") << name;
      EXPECT_TRUE(res.chunked()) << name;
      if (method == beast_http::verb::get) {
        // collect_body() serves both cases here, as the body may be text or a source.
        EXPECT_EQ(decode("br", collect_body(res)), body) << name;
      } else if (!c.source) {
        EXPECT_TRUE(res.body().empty()) << name;
      }
    }
  }
  // HTTP/1.0 has no chunks: its HEAD keeps the encoded body, so the frame can
  // announce the length its GET will have.
  HttpResponse old = reply(body, "text/html");
  // Must come before compress_reply(), which frames the reply by its version; 10 is HTTP/1.0.
  old.version(10);
  compress_reply(beast_http::verb::head, "gzip", old);
  EXPECT_FALSE(old.chunked());
  EXPECT_EQ(decode("gzip", old.body()), body);
}

}  // namespace
}  // namespace qm::web
