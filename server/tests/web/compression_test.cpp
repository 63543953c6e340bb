#include "web/compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace qm::api::web {
namespace {

namespace http = boost::beast::http;

std::string inflate_all(const std::string& data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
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

std::string json_of(std::size_t size) {
  std::string s = "{\"rows\":[";
  for (int i = 0; s.size() + 40 < size; ++i)
    s += "{\"k\":\"add\",\"n\":" + std::to_string(i) + "},";
  s += "0]}";
  return s;
}

HttpResponse reply(std::string body, const char* type) {
  HttpResponse res{http::status::ok, 11};
  if (type) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.content_length(res.body().size());
  return res;
}

std::string header(const HttpResponse& res, http::field f) {
  auto it = res.find(f);
  return it == res.end() ? "<none>" : std::string(it->value());
}

TEST(ChooseCoding, FollowsQualityValues) {
  using C = ContentCoding;
  struct Case {
    const char* header;
    std::optional<C> coding;
  };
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

TEST(Compress, EveryCodingRoundTrips) {
  const std::string data = json_of(50000);
  for (ContentCoding coding :
       {ContentCoding::Brotli, ContentCoding::Gzip, ContentCoding::Deflate}) {
    const std::string packed = compress(coding, data);
    EXPECT_LT(packed.size(), data.size() / 4) << coding_name(coding);
    EXPECT_EQ(decode(coding_name(coding), packed), data) << coding_name(coding);
  }
  EXPECT_EQ(decode("gzip", compress(ContentCoding::Gzip, "")), "");
}

TEST(CompressReply, EncodesAcceptedCodingAndVaries) {
  const std::string body = json_of(10 * 1024);
  for (const char* accept : {"gzip", "br", "deflate", "gzip, deflate, br"}) {
    HttpResponse res = reply(body, "application/json");
    res.set(http::field::accept_ranges, "bytes");
    compress_reply(http::verb::get, accept, res);
    const std::string coding = header(res, http::field::content_encoding);
    EXPECT_EQ(coding, std::string(coding_name(*choose_coding(accept)))) << accept;
    EXPECT_EQ(header(res, http::field::vary), "accept-encoding") << accept;
    EXPECT_EQ(header(res, http::field::content_length), "<none>") << accept;
    EXPECT_EQ(header(res, http::field::accept_ranges), "<none>") << accept;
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
    HttpResponse ranged = reply(big, "text/javascript");
    ranged.result(http::status::partial_content);
    ranged.set(http::field::content_range, "bytes 0-4095/9000");
    cases.push_back({"ranged", std::move(ranged)});
  }
  {
    HttpResponse encoded = reply(big, "application/json");
    encoded.set(http::field::content_encoding, "gzip");
    cases.push_back({"already encoded", std::move(encoded)});
  }
  for (auto& c : cases) {
    const std::string before = c.res.body();
    compress_reply(http::verb::get, "br, gzip, deflate", c.res);
    EXPECT_EQ(c.res.body(), before) << c.name;
    EXPECT_EQ(c.res.count(http::field::vary), 0u) << c.name;
    EXPECT_NE(header(c.res, http::field::content_length), "<none>") << c.name;
  }
}

TEST(CompressReply, CompressesSvgGrpcWebAndUntypedReplies) {
  const std::string big = json_of(4096);
  for (const char* type : std::initializer_list<const char*>{
           "image/svg+xml", "application/grpc-web", "text/html", nullptr}) {
    HttpResponse res = reply(big, type);
    compress_reply(http::verb::get, "gzip", res);
    EXPECT_EQ(header(res, http::field::content_encoding), "gzip") << (type ? type : "none");
  }
}

TEST(CompressReply, VaryWithoutAnAcceptableCoding) {
  HttpResponse res = reply(json_of(4096), "application/json");
  const std::string before = res.body();
  compress_reply(http::verb::get, "identity", res);
  EXPECT_EQ(res.body(), before);
  EXPECT_EQ(header(res, http::field::vary), "accept-encoding");
  EXPECT_EQ(header(res, http::field::content_encoding), "<none>");
  EXPECT_EQ(header(res, http::field::content_length), std::to_string(before.size()));
}

TEST(CompressReply, KeepsAnExistingVary) {
  HttpResponse named = reply(json_of(4096), "application/json");
  named.set(http::field::vary, "Origin, Accept-Encoding");
  compress_reply(http::verb::get, "gzip", named);
  EXPECT_EQ(named.count(http::field::vary), 1u);

  HttpResponse other = reply(json_of(4096), "application/json");
  other.set(http::field::vary, "origin");
  compress_reply(http::verb::get, "gzip", other);
  EXPECT_EQ(other.count(http::field::vary), 2u);
}

TEST(CompressReply, HeadGetsTheHeadersOfItsGet) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html");
  res.content_length(5000);
  compress_reply(http::verb::head, "br", res);
  EXPECT_TRUE(res.body().empty());
  EXPECT_EQ(header(res, http::field::content_encoding), "br");
  EXPECT_EQ(header(res, http::field::vary), "accept-encoding");
  EXPECT_EQ(header(res, http::field::content_length), "<none>");
  EXPECT_FALSE(res.chunked());
}

}  // namespace
}  // namespace qm::api::web
