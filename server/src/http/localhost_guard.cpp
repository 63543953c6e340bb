#include "http/localhost_guard.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/ascii.h"
#include "http/responses.h"
#include "http/url.h"

namespace qm::api {

namespace http = boost::beast::http;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

bool origin_is_local(std::span<const std::string> allowed, std::string_view origin) {
  if (!visible_ascii(origin) || origin == "null") return false;
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) {
    origin.remove_prefix(scheme + 3);
  }
  return host_is_local(allowed, origin);
}

}  // namespace

std::vector<std::string> normalize_allowed_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string v = base::ascii_lowercase(trim(h));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

bool host_is_local(std::span<const std::string> allowed_hosts, std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find(']'); close != std::string_view::npos)
      text = text.substr(0, close + 1);
  } else {
    text = text.substr(0, text.find(':'));
  }
  std::string host = base::ascii_lowercase(text);
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  for (const auto& allowed : allowed_hosts) {
    if (host == allowed) return true;
  }
  return false;
}

std::optional<HttpResponse> localhost_guard(std::span<const std::string> allowed_hosts,
                                            const HttpRequest& request) {
  for (auto [it, end] = request.equal_range(http::field::host); it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    if (!visible_ascii(value) || !host_is_local(allowed_hosts, value)) {
      return forbidden_response(kHostRefusal);
    }
  }
  auto target = request.target();
  std::string_view path = split_target(std::string_view(target.data(), target.size())).path;
  const bool sensitive = under(path, "/api") || under(path, "/ws");
  const http::verb method = request.method();
  const bool check_origin =
      sensitive || request.find(http::field::upgrade) != request.end() ||
      !(method == http::verb::get || method == http::verb::head || method == http::verb::options);
  if (check_origin) {
    for (auto [it, end] = request.equal_range(http::field::origin); it != end; ++it) {
      if (!origin_is_local(allowed_hosts,
                           std::string_view(it->value().data(), it->value().size()))) {
        return forbidden_response(kOriginRefusal);
      }
    }
  }
  if (sensitive) {
    for (auto [it, end] = request.equal_range("sec-fetch-site"); it != end; ++it) {
      std::string site =
          base::ascii_lowercase(trim(std::string_view(it->value().data(), it->value().size())));
      if (site == "cross-site") return forbidden_response(kOriginRefusal);
    }
  }
  return std::nullopt;
}

}  // namespace qm::api
