/*
 * Checks the Host count, then Transfer-Encoding, then the target form, and returns the first
 * reason found. The reasons are string literals, so the returned view does not depend on the
 * header.
 */
#include "http/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/trim_spaces_and_tabs.h"
#include "http/url.h"

namespace qm::http {

namespace beast_http = boost::beast::http;

std::optional<std::string_view> framing_refusal(const HttpRequest& header) {
  const auto hosts = header.count(beast_http::field::host);
  if (hosts > 1) return "Bad Request: more than one Host field";
  // Versions are major times ten plus minor, so 11 is HTTP/1.1; a 1.0 request without Host passes.
  if (hosts == 0 && header.version() >= 11) return "Bad Request: missing Host field";

  if (const auto codings = header.count(beast_http::field::transfer_encoding); codings > 0) {
    const auto value = header[beast_http::field::transfer_encoding];
    // The lookup above yields only the first field, so a second one must be caught by the count.
    if (codings > 1 || header.version() < 11 ||
        !boost::beast::iequals(
            base::trim_spaces_and_tabs(std::string_view(value.data(), value.size())), "chunked") ||
        header.count(beast_http::field::content_length) > 0) {
      return "Bad Request: unsupported Transfer-Encoding";
    }
  }

  const auto target = header.target();
  switch (target_form(std::string_view(target.data(), target.size()))) {
    case TargetForm::Origin:
    case TargetForm::Absolute:
      break;
    case TargetForm::Asterisk:
      // "OPTIONS *" passes, while "GET *" falls through to the refusal.
      if (header.method() == beast_http::verb::options) break;
      [[fallthrough]];
    case TargetForm::Invalid:
      return "Bad Request: invalid request target";
  }
  return std::nullopt;
}

}  // namespace qm::http
