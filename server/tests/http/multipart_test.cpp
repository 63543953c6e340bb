// The multipart/form-data reader: the boundary of a request, a part's headers,
// and the parts of a body however it is split into pieces.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/multipart_headers.h"
#include "http/multipart_parser.h"
#include "http/multipart_reader.h"
#include "http/request_body.h"

namespace qm::http {
namespace {

TEST(MultipartBoundary, TokenOrQuotedOfOneToSeventyCharacters) {
  // Seventy characters is the longest boundary accepted; the case with one more "b" makes 71 and
  // must give no boundary at all, not a shortened one.
  const std::string seventy(70, 'b');
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // The media type and the parameter name are matched without regard to case. Quotes allow
  // characters such as the space and colon in "a b:c", and a backslash inside them is removed, so
  // q\"x is read as q"x. Without quotes a space makes the whole value invalid: "a b" is not cut
  // down to "a".
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=\"q\\\"x\"", "q\"x"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"text/plain", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/form-data; boundary=a b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

TEST(MultipartHeaders, NamesFileNamesAndContentTypes) {
  struct Case {
    std::string block;
    std::optional<std::string> name, filename, type;
  };
  // A value that cannot be read leaves its field absent while the block as a whole still parses.
  // The type, subtype and parameter name are lowered but the parameter value is kept, so
  // "Text/HTML; Charset=UTF-8" becomes "text/html; charset=UTF-8". The fallback from filename*
  // does not depend on order, as the plain name follows the malformed one here.
  const std::vector<Case> cases = {
      {"Content-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\n"
       "Content-Type: image/png\r\n",
       "files", "a.png", "image/png"},
      {"content-disposition: form-data; name=files; filename=\"dir/x \\\"q\\\".txt\"\r\n", "files",
       "dir/x \"q\".txt", std::nullopt},
      // filename* wins, percent-decoded; a malformed one falls back.
      {"Content-Disposition: form-data; name=\"f\"; filename=\"plain.txt\"; "
       "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n",
       "f", "\xE2\x82\xAC rates.txt", std::nullopt},
      {"Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''%zz; filename=\"b.txt\"\r\n",
       "f", "b.txt", std::nullopt},
      {"Content-Type: Text/HTML; Charset=UTF-8\r\n", std::nullopt, std::nullopt,
       "text/html; charset=UTF-8"},
      {"Content-Type: image/svg+xml\r\n", std::nullopt, std::nullopt, "image/svg+xml"},
      {"Content-Type: not a type\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"Content-Type: text/\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"Content-Disposition: form-data; name=\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"X-Other: 1\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new object for each block, so that a field set by one case cannot show up in the next.
    PartHeaders h;
    ASSERT_TRUE(parse_part_headers(c.block, h)) << c.block;
    EXPECT_EQ(h.name, c.name) << c.block;
    EXPECT_EQ(h.filename, c.filename) << c.block;
    EXPECT_EQ(h.content_type, c.type) << c.block;
  }
  PartHeaders h;
  // Faults in the shape of the lines fail the whole block, unlike bad values: a line without a
  // colon, a continuation line starting with a space, and a space within a header name.
  EXPECT_FALSE(parse_part_headers("no colon here\r\n", h));
  EXPECT_FALSE(parse_part_headers("Content-Type: a/b\r\n folded\r\n", h));
  EXPECT_FALSE(parse_part_headers("Bad Name: x\r\n", h));
}

struct Part {
  std::optional<std::string> name, filename, type;
  std::string content;
  // Compares member by member, so an absent name and an empty one count as different.
  bool operator==(const Part&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it in failure messages.
  // PrintToString makes the line breaks in the content visible.
  friend void PrintTo(const Part& p, std::ostream* os) {
    *os << "{" << p.name.value_or("-") << ", " << p.filename.value_or("-") << ", "
        << p.type.value_or("-") << ", " << ::testing::PrintToString(p.content) << "}";
  }
};

// The parts the parser makes of `pieces`, or none when it fails.
std::optional<std::vector<Part>> parse(const std::vector<std::string>& pieces,
                                       const std::string& boundary = "XyZ") {
  // The parser is pulled: next() yields one event at a time, and input is handed over only when it
  // answers need_more.
  MultipartParser p(boundary);
  std::vector<Part> parts;
  std::size_t next = 0;
  try {
    for (;;) {
      const auto s = p.next();
      switch (s.event) {
        case MultipartParser::Event::need_more:
          // Once the pieces run out, finish() tells the parser that no more will come. The loop
          // then asks again, so a truncated body has to end in an exception, or it would keep
          // answering need_more forever.
          if (next == pieces.size()) {
            p.finish();
          } else {
            p.feed(pieces[next++]);
          }
          break;
        case MultipartParser::Event::part:
          parts.push_back({p.headers().name, p.headers().filename, p.headers().content_type, ""});
          break;
        case MultipartParser::Event::content:
          EXPECT_FALSE(s.content.empty());
          // One part's content may arrive in several events, depending on how the body was cut, so
          // it is appended to the latest part.
          parts.back().content.append(s.content);
          break;
        case MultipartParser::Event::part_end:
          break;
        case MultipartParser::Event::end:
          // Returns at once, so pieces not yet fed, such as those of the epilogue, are left alone.
          return parts;
      }
    }
  } catch (const MultipartError& e) {
    // Checked for each failing body, which holds the parser to a single message whatever went
    // wrong.
    EXPECT_EQ(std::string(e.what()), kMultipartErrorText);
    return std::nullopt;
  }
}

// The first part's content holds near misses of the delimiter, which the parser must hold back and
// then release as content: "\r\n--XyY" differs in its last letter and "\r\n--Xy" breaks off early.
// The line break just before a real delimiter belongs to the delimiter, so the first content ends
// with one "\r\n" and not two, and the "note" part is empty. Spaces and a tab after a delimiter
// are ignored.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\r\n--XyY is no delimiter\r\n--Xy\r\n-\r\n"
    "\r\n--XyZ  \t\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "\r\n"
    "no headers at all"
    "\r\n--XyZ--\r\n"
    "epilogue to ignore";

const std::vector<Part> kParts = {
    {"files", "a.bin", "application/octet-stream", "\r\n--XyY is no delimiter\r\n--Xy\r\n-\r\n"},
    {"note", std::nullopt, std::nullopt, ""},
    {std::nullopt, std::nullopt, std::nullopt, "no headers at all"},
};

TEST(MultipartParser, TheSamePartsForEverySplitOfTheBody) {
  // Stops the test if the unsplit body is already wrong, since each split below would then fail as
  // well.
  ASSERT_EQ(parse({kBody}), kParts);
  // Both ends are included, so the first and last rounds also feed an empty piece.
  for (std::size_t i = 0; i <= kBody.size(); ++i) {
    EXPECT_EQ(parse({kBody.substr(0, i), kBody.substr(i)}), kParts) << "split at " << i;
  }
  std::vector<std::string> bytes;
  // Builds a string of one character, so that each byte arrives alone and every delimiter and
  // header is cut at each possible place.
  for (char c : kBody) bytes.emplace_back(1, c);
  EXPECT_EQ(parse(bytes), kParts);
}

TEST(MultipartParser, EveryFailureIsTheOneError) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc";
  const std::vector<std::string> bodies = {
      "",                                    // nothing at all
      "--XyZ",                               // cut after the first delimiter
      part,                                  // cut inside the content
      part + "\r\n--XyZ",                    // cut after a delimiter
      "--XyZ\r\nContent-Disposition: form",  // cut inside the headers
      "--XyZx\r\n\r\nabc\r\n--XyZ--",        // text after a delimiter
      "--XyZ\r\nno colon\r\n\r\nabc\r\n--XyZ--",
      "--XyZ\r\n" + std::string(MultipartParser::kHeaderBlockLimit + 10, 'h') +
          ": v\r\n\r\n\r\n--XyZ--",
  };
  for (const auto& body : bodies) {
    // The input is shortened in the message because one of the bodies is longer than the header
    // limit.
    EXPECT_EQ(parse({body}), std::nullopt) << body.substr(0, 60);
  }
  // A header block of just under the limit is fine.
  const std::string name(MultipartParser::kHeaderBlockLimit - 20, 'n');
  // The header line is the limit minus 20, plus 3 for ": v" and 2 for the line break, so 15 bytes
  // under the limit, or 13 with the blank line counted.
  EXPECT_TRUE(parse({"--XyZ\r\n" + name + ": v\r\n\r\n\r\n--XyZ--"}).has_value());
}

// A body that gives the pieces it was made with.
class PiecesBody final : public RequestBody {
 public:
  explicit PiecesBody(std::vector<std::string> pieces, bool fail_at_end = false)
      : pieces_(std::move(pieces)), fail_at_end_(fail_at_end) {}
  // The returned view points into pieces_, which is not changed afterwards, so it stays valid as
  // long as this object lives. An empty view means the end, so an empty string among the pieces
  // would end the body early.
  boost::asio::awaitable<std::string_view> next() override {
    if (next_ == pieces_.size()) {
      if (fail_at_end_) throw BodyReadError("gone");
      co_return std::string_view();
    }
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool fail_at_end_;
};

// The reader over a body, skipping the content of parts named "skip".
boost::asio::awaitable<std::vector<Part>> read_all(RequestBody& body) {
  // The reader works on a body held by reference, so the caller must keep that body alive until
  // the coroutine has finished.
  MultipartReader reader(body, "XyZ");
  std::vector<Part> parts;
  for (;;) {
    std::optional<PartHeaders> h = co_await reader.next_part();
    if (!h) break;
    parts.push_back({h->name, h->filename, h->content_type, ""});
    // This part is empty in kBody, so leaving it unread still matches kParts; skipping a part with
    // content would not.
    if (h->name == "note") continue;  // left unread: the next part still comes
    for (;;) {
      const std::string_view piece = co_await reader.next_piece();
      // An empty piece marks the end of this part, not of the body; next_part() reports the latter
      // by returning nothing.
      if (piece.empty()) break;
      parts.back().content.append(piece);
    }
  }
  co_return parts;
}

TEST(MultipartReader, ReadsPartsAcrossPiecesAndSkipsUnreadContent) {
  boost::asio::io_context io;
  std::vector<std::string> pieces;
  // The delimiter "\r\n--XyZ" is itself 7 bytes long, so it arrives whole only when it begins at a
  // multiple of 7 and is otherwise spread over two pieces.
  for (std::size_t i = 0; i < kBody.size(); i += 7) pieces.push_back(kBody.substr(i, 7));
  PiecesBody body(pieces);
  auto parts = boost::asio::co_spawn(io, read_all(body), boost::asio::use_future);
  // The coroutine makes progress only inside run(), so calling get() before it would block this
  // single thread forever.
  io.run();
  EXPECT_EQ(parts.get(), kParts);

  // A body that cannot be read becomes the one multipart error.
  io.restart();
  // The first 120 bytes end inside the Content-Type line of the first part, so the read fails
  // before any part is complete.
  PiecesBody failing({kBody.substr(0, 120)}, true);
  auto failed = boost::asio::co_spawn(io, read_all(failing), boost::asio::use_future);
  // This second run depends on the restart: a context that has run out of work stays stopped,
  // run() would return at once and get() would never finish.
  io.run();
  // The exception leaves the coroutine through the future, and get() throws it again here.
  EXPECT_THROW(failed.get(), MultipartError);
}

}  // namespace
}  // namespace qm::http
