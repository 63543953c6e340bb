#pragma once
// Rejection: a request that cannot be read into what its handler asks for (an
// unreadable path parameter, query or body). It is answered before the handler
// does any work, with a status and a short plain-text reason, never with the
// {"detail","kind"} body of handler errors.
#include <ostream>  // before Beast: this Boost's string_view needs it declared

#include <boost/beast/http/status.hpp>
#include <stdexcept>
#include <string>

namespace qm::http {

class Rejection : public std::runtime_error {
 public:
  Rejection(boost::beast::http::status status, std::string text)
      : std::runtime_error(std::move(text)), status_(status) {}
  boost::beast::http::status status() const { return status_; }
  std::string_view text() const { return what(); }

 private:
  boost::beast::http::status status_;
};

}  // namespace qm::http
