#pragma once
// A response header's value as the web tests compare it, "<none>" when absent.
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace qm::testing {

inline std::string header(const http::HttpResponse& res, boost::beast::http::field f) {
  auto it = res.find(f);
  return it == res.end() ? "<none>" : std::string(it->value());
}

inline std::string header(const http::HttpResponse& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<none>" : std::string(it->value());
}

}  // namespace qm::testing
