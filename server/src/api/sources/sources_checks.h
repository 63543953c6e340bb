#pragma once
// The body of POST /api/sources and its checks. Pure: no database, no host.
//
// The three texts are trimmed of Unicode white space and the root loses its
// trailing "/" (a root of exactly "/" stays). The checks then run in a fixed
// order and the first failure is the only one reported, so a client fixing
// one field at a time sees a stable message.
#include <string>

#include "http/json_body.h"

namespace qm::api::sources {

struct CreateSource {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string label;
  std::string ssh_host;
  std::string root;
  static CreateSource from_json(http::JsonObjectReader& r) {
    std::string label = r.required_str("label");
    std::string ssh_host = r.required_str("ssh_host");
    return {std::move(label), std::move(ssh_host), r.required_str("root")};
  }
};

// The values to store, or ApiError::BadRequest with the first failing check:
// "label is required"; "ssh_host must be between 1 and 255 characters" (bytes);
// the host-alias text (a leading "-" or a byte outside letters, digits, ".",
// "_", "-": ssh would read it as an option or a user@host); "root must be an
// absolute remote path"; "root contains an invalid control character" (NUL,
// LF, CR would split the remote command).
CreateSource checked_new_source(const CreateSource& body);

}  // namespace qm::api::sources
