/*
 * Decides whether a request may go on by turning each place that names a host into one question
 * for host_is_local. The guard tests the Host fields first, then the target's authority, then
 * Origin, then Sec-Fetch-Site, and returns at the first refusal; an absent field is no ground for
 * one. Nothing is kept between calls. The allowed list has to come from normalize_allowed_hosts,
 * because hosts are compared with it byte for byte.
 */
#include "http/localhost_guard.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/ascii.h"
#include "base/trim_spaces_and_tabs.h"
#include "http/responses.h"
#include "http/url.h"

namespace qm::http {

namespace beast_http = boost::beast::http;

namespace {

// Empty text passes this test; host_is_local refuses it later for naming no host.
bool visible_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A match ends at a segment border: "/api" and "/api/x" are under "/api", "/apis" is not. The
// index is in range because a path that starts with the prefix but differs from it must be longer.
bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty rest, or ":" and a port of one to five digits.
bool is_port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool origin_is_local(std::span<const std::string> allowed, std::string_view origin) {
  if (!visible_ascii(origin) || origin == "null") return false;
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) {
    const std::string name =
        base::ascii_lowercase(base::trim_spaces_and_tabs(origin.substr(0, scheme)));
    if (name != "http" && name != "https") return false;
    origin.remove_prefix(scheme + 3);
  }
  return host_is_local(allowed, origin);
}

}  // namespace

std::vector<std::string> normalize_allowed_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string v = base::ascii_lowercase(base::trim_spaces_and_tabs(h));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

bool host_is_local(std::span<const std::string> allowed_hosts, std::string_view text) {
  text = base::trim_spaces_and_tabs(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view name;
  std::string_view rest;
  // Brackets are handled first because an IPv6 address holds colons itself: "[::1]:8080" gives the
  // name "[::1]" and the rest ":8080".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    // Without brackets the first colon ends the host, so a bare "::1" leaves an empty name and a
    // rest that is no port, and is refused.
    const auto colon = text.find(':');
    name = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  // Whatever follows the host must be a port: "localhost:80@evil.com" and
  // "[::1]evil.com" name another host to anything that reads them loosely.
  if (!is_port_suffix(rest)) return false;
  std::string host = base::ascii_lowercase(name);
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  for (const auto& allowed : allowed_hosts) {
    if (host == allowed) return true;
  }
  return false;
}

std::optional<HttpResponse> localhost_guard(std::span<const std::string> allowed_hosts,
                                            const HttpRequest& request) {
  auto is_local = [&](std::string_view value) {
    return visible_ascii(value) && host_is_local(allowed_hosts, value);
  };
  // A request can carry several Host fields, and one that names another host is enough to refuse
  // it.
  for (auto [it, end] = request.equal_range(beast_http::field::host); it != end; ++it) {
    if (!is_local(std::string_view(it->value().data(), it->value().size()))) {
      return forbidden_response(kHostRefusal);
    }
  }
  const auto raw_target = request.target();
  const std::string_view target(raw_target.data(), raw_target.size());
  // An absolute-form target names the host the request is for; the Host field
  // is checked too, so neither can smuggle in the other.
  if (auto authority = target_authority(target); authority && !is_local(*authority)) {
    return forbidden_response(kHostRefusal);
  }
  std::string_view path = split_target(target).path;
  const bool sensitive = under(path, "/api") || under(path, "/ws");
  const beast_http::verb method = request.method();
  // A WebSocket handshake is a GET, so the method test alone would skip it; hence the separate
  // look for Upgrade.
  const bool check_origin =
      sensitive || request.find(beast_http::field::upgrade) != request.end() ||
      !(method == beast_http::verb::get || method == beast_http::verb::head || method == beast_http::verb::options);
  if (check_origin) {
    for (auto [it, end] = request.equal_range(beast_http::field::origin); it != end; ++it) {
      if (!origin_is_local(allowed_hosts,
                           std::string_view(it->value().data(), it->value().size()))) {
        return forbidden_response(kOriginRefusal);
      }
    }
  }
  if (sensitive) {
    // Other values, such as "same-origin" or "none", pass here.
    for (auto [it, end] = request.equal_range("sec-fetch-site"); it != end; ++it) {
      std::string site = base::ascii_lowercase(
          base::trim_spaces_and_tabs(std::string_view(it->value().data(), it->value().size())));
      if (site == "cross-site") return forbidden_response(kOriginRefusal);
    }
  }
  return std::nullopt;
}

}  // namespace qm::http
