/*
 * Builds the form text by appending each part to one growing string: a delimiter line, the
 * headers, an empty line, the data and a line end. The closing delimiter goes only into the copy
 * that body() returns, so more parts can still be added afterwards.
 */
#include "core/report/multipart_form.h"

#include <cctype>

#include "base/uuid.h"

namespace qm::desktop {

std::string MultipartForm::newBoundary() {
  std::string uuid = base::new_uuid_v4();
  for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "quillmere-" + uuid;
}

void MultipartForm::add(std::string_view name, std::string_view value) {
  written_.append("--").append(boundary_).append("\r\n");
  written_.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n");
  // The empty line ends the headers; without it the value would be read as one.
  written_.append("\r\n");
  written_.append(value).append("\r\n");
}

void MultipartForm::add(std::string_view name, std::string_view fileName, std::string_view type,
                        std::string_view data) {
  written_.append("--").append(boundary_).append("\r\n");
  written_.append("Content-Disposition: form-data; name=\"")
      .append(name)
      .append("\"; filename=\"")
      .append(fileName)
      .append("\"\r\n");
  written_.append("Content-Type: ").append(type).append("\r\n");
  written_.append("\r\n");
  written_.append(data).append("\r\n");
}

std::string MultipartForm::body() const { return written_ + "--" + boundary_ + "--\r\n"; }

}  // namespace qm::desktop
