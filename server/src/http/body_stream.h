#pragma once
// The body of a reply: text held in memory, or a source pulled in pieces while
// the reply is written (a file, a file being compressed). A pulled body costs one
// piece of memory at a time whatever its length, and a client that stops reading
// stops the pulls.
//
// The frame pulls a source on the connection's strand, one piece per write, so a
// pull must be short: reading 64 KiB of a regular local file, or compressing that
// much. Work that can take longer (opening files, compressing a whole file at the
// highest quality) belongs in the handler's blocking job, before the reply exists.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qm::http {

// A body made while it is written. Pulled by one writer, once, from one thread at
// a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length in bytes when known before the body is made: the frame then sends
  // "content-length", else chunks (HTTP/1.1) or a body that the close ends (1.0).
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece, valid until the next call; empty once the body has ended.
  // Throws when the body cannot be finished (a read failed, the file shrank): the
  // header is out by then, so the frame closes the connection and the client sees
  // a body cut short.
  virtual std::string_view next() = 0;
};

// Bytes shared with whoever else holds them (a cache), pulled in pieces.
class SharedBytesSource final : public BodySource {
 public:
  explicit SharedBytesSource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::uint64_t> length() const override { return bytes_->size(); }
  std::string_view next() override;

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t offset_ = 0;
};

class ReplyBodyValue;

// Text that may be assigned to a body (anything a std::string takes), as
// opposed to another body value, which is copied or moved whole.
template <class T>
concept BodyText = !std::is_same_v<std::remove_cvref_t<T>, ReplyBodyValue> &&
                   std::is_assignable_v<std::string&, T>;

// The value of a reply's body: the text, which handlers use as the std::string it
// is, and the source that replaces the text when set. Assigning text drops the
// source.
class ReplyBodyValue : public std::string {
 public:
  ReplyBodyValue() = default;
  // Implicit, as handlers build bodies as strings.
  ReplyBodyValue(std::string text) : std::string(std::move(text)) {}
  template <BodyText T>
  ReplyBodyValue& operator=(T&& text) {
    std::string::operator=(std::forward<T>(text));
    stream.reset();
    return *this;
  }

  std::shared_ptr<BodySource> stream;
};

// The Beast body type of replies. Its reader and writer handle the text only: a
// source is written by the frame itself, which pulls it as the client reads.
struct ReplyBody {
  using value_type = ReplyBodyValue;
  using reader = boost::beast::http::string_body::reader;
  using writer = boost::beast::http::string_body::writer;
  static std::uint64_t size(const value_type& body) { return body.size(); }
};

using ReplyMessage = boost::beast::http::response<ReplyBody>;

// Makes `source` the body of `reply`, dropping any text, with "content-length"
// when the source knows its length.
void set_body_source(ReplyMessage& reply, std::shared_ptr<BodySource> source);

// Pulls the whole body (text, or every piece of the source) into one string.
// For tests and small bodies only: it holds everything.
std::string collect_body(ReplyMessage& reply);

}  // namespace qm::http
