#pragma once
// MultipartForm: the body of a multipart/form-data request, built part by part.
// Every line ends with CR LF, nothing precedes the first part, and body() ends
// with the closing delimiter line. Names, file names and values are written as
// given, without escaping, so callers pass only fixed names and their own file
// names. A plain value; any thread.
#include <string>
#include <string_view>

namespace qm::desktop {

class MultipartForm {
 public:
  explicit MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

  // "quillmere-" and a new random UUID in upper case, different at every call.
  static std::string newBoundary();

  const std::string& boundary() const { return boundary_; }
  // The request's Content-Type header value.
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }

  void add(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view fileName, std::string_view type,
           std::string_view data);

  // The parts so far and the closing line; reading leaves the form as it is.
  std::string body() const;

 private:
  std::string boundary_;
  std::string written_;
};

}  // namespace qm::desktop
