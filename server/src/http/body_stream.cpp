#include "http/body_stream.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>

namespace qm::http {

namespace {

// One piece at most this long, like a file read, so a large cached body is
// written at the same pace as any other.
constexpr std::size_t kSharedPiece = 64 * 1024;

}  // namespace

std::string_view SharedBytesSource::next() {
  const std::size_t n = std::min(kSharedPiece, bytes_->size() - offset_);
  std::string_view piece(bytes_->data() + offset_, n);
  offset_ += n;
  return piece;
}

void set_body_source(ReplyMessage& reply, std::shared_ptr<BodySource> source) {
  reply.body().clear();
  if (auto length = source->length()) {
    reply.content_length(*length);
  } else {
    reply.erase(boost::beast::http::field::content_length);
  }
  reply.body().stream = std::move(source);
}

std::string collect_body(ReplyMessage& reply) {
  if (!reply.body().stream) return reply.body();
  std::string out;
  for (std::string_view piece = reply.body().stream->next(); !piece.empty();
       piece = reply.body().stream->next()) {
    out.append(piece);
  }
  return out;
}

}  // namespace qm::http
