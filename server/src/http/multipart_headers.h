#pragma once
// The header texts of a multipart/form-data upload: the boundary named by the
// request's Content-Type, and what a part's header block says about the part.
// Pure functions over text, no I/O.
//
// Parameters are read as HTTP writes them: `; name=value` with the value a
// token or a quoted string (backslash escapes undone), names in any letter case.
#include <optional>
#include <string>
#include <string_view>

namespace qm::http {

// The boundary of a request whose Content-Type is multipart/form-data (letter
// case ignored) with a boundary parameter of 1 to 70 characters; none for any
// other type, a missing, empty or longer boundary, or a value that does not
// parse.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A Content-Type value as "type/subtype" in lower case followed by its
// parameters ("; name=value", names lower-cased, values as sent); none when it
// does not parse.
std::optional<std::string> normalized_media_type(std::string_view value);

struct PartHeaders {
  std::optional<std::string> name;
  std::optional<std::string> filename;      // filename* (percent-decoded) before filename
  std::optional<std::string> content_type;  // normalized_media_type of Content-Type
};

// Reads a part's header block: "Name: value" lines, each ended by CRLF (the
// empty line that ends the block not included). False when a line has no
// colon, an empty or invalid name, or is a folded continuation. Fields other
// than Content-Disposition and Content-Type are ignored, and so is a field's
// second occurrence; a disposition that does not parse gives no name and no
// file name (such a part is simply not a named field).
bool parse_part_headers(std::string_view block, PartHeaders& out);

}  // namespace qm::http
