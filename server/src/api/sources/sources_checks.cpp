/*
 * Normalises the three texts of a new source first and checks them afterwards, so the returned
 * values are exactly the ones that passed.
 */
#include "api/sources/sources_checks.h"

#include <algorithm>
#include <string_view>

#include "base/api_error.h"
#include "base/whitespace.h"

namespace qm::api::sources {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale; any byte of a multi-byte UTF-8
// character fails.
bool alias_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// "/srv/git//" becomes "/srv/git". The lone "/" returns early because the loop would strip it to
// nothing.
std::string normal_root(std::string_view root) {
  if (root == "/") return std::string(root);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

}  // namespace

CreateSource checked_new_source(const CreateSource& body) {
  CreateSource out{std::string(base::trim_unicode_whitespace(body.label)),
                   std::string(base::trim_unicode_whitespace(body.ssh_host)),
                   normal_root(base::trim_unicode_whitespace(body.root))};
  if (out.label.empty()) throw ApiError::bad_request("label is required");
  if (out.ssh_host.empty() || out.ssh_host.size() > 255) {
    throw ApiError::bad_request("ssh_host must be between 1 and 255 characters");
  }
  // front() needs a non-empty string, which the length check above ensures.
  if (out.ssh_host.front() == '-' ||
      !std::all_of(out.ssh_host.begin(), out.ssh_host.end(), alias_byte)) {
    throw ApiError::bad_request(
        "ssh_host must be a native SSH host alias using only letters, digits, '.', '_' or '-'");
  }
  if (out.root.empty() || out.root.front() != '/') {
    throw ApiError::bad_request("root must be an absolute remote path");
  }
  // The explicit length 3 matters: read as a C string, the literal would end at its leading NUL
  // and match nothing.
  if (out.root.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    throw ApiError::bad_request("root contains an invalid control character");
  }
  return out;
}

}  // namespace qm::api::sources
