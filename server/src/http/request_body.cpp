/*
 * Gives the stored text once, then an empty piece on every later call.
 */
#include "http/request_body.h"

namespace qm::http {

boost::asio::awaitable<std::string_view> WholeRequestBody::next() {
  if (given_) co_return std::string_view();
  given_ = true;
  co_return text_;
}

}  // namespace qm::http
