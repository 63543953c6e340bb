#pragma once
// Content types of served files, chosen from the file name's extension alone
// (letter case ignored); the file's bytes are never inspected. Pure functions.
#include <string_view>

namespace qm::web {

// The type of a file name such as "app.js" or "shot.PNG";
// "application/octet-stream" when the extension is missing or unknown.
std::string_view content_type_for(std::string_view file_name);

// True for the types a browser would run script in when shown as a page of this
// origin (HTML, XHTML, SVG, XML, JavaScript). Parameters after ";" are ignored.
bool can_run_script(std::string_view content_type);

}  // namespace qm::web
