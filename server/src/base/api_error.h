#pragma once
// ApiError: the one error type of every request handler. Each kind maps to an
// HTTP status and a kind text; the reply body ({"detail","kind"}) is built by the
// HTTP layer from kind_text() and detail().
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class ApiError : public std::exception {
 public:
  enum class Kind {
    NotFound,
    BadRequest,
    Conflict,
    Forbidden,
    Unavailable,
    Busy,
    Unsupported,
    Git,
    Internal
  };

  static ApiError not_found(std::string text) { return ApiError(Kind::NotFound, std::move(text)); }
  static ApiError bad_request(std::string text) {
    return ApiError(Kind::BadRequest, std::move(text));
  }
  static ApiError conflict(std::string text) { return ApiError(Kind::Conflict, std::move(text)); }
  static ApiError forbidden(std::string text) { return ApiError(Kind::Forbidden, std::move(text)); }
  static ApiError unavailable(std::string text) {
    return ApiError(Kind::Unavailable, std::move(text));
  }
  static ApiError busy(std::string text) { return ApiError(Kind::Busy, std::move(text)); }
  static ApiError unsupported(std::string text) {
    return ApiError(Kind::Unsupported, std::move(text));
  }
  static ApiError git(std::string text) { return ApiError(Kind::Git, std::move(text)); }
  // An internal error keeps the whole chain of its cause (outermost first).
  static ApiError internal(const std::exception& cause);
  static ApiError internal(std::string message);
  static ApiError internal(std::vector<std::string> chain);
  // The shared busy error of a locked database.
  static ApiError database_busy() { return busy("the database is busy, please retry"); }

  Kind kind() const { return kind_; }
  // The carried text (for Internal: the outermost message).
  const std::string& text() const { return chain_.front(); }
  // For Internal: every message of the cause chain, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  int status() const;
  std::string_view kind_text() const;
  // The text form: "repo busy: " + text for Busy, the outermost message for
  // Internal, the text unchanged otherwise.
  const std::string& display() const { return display_; }
  // What the reply's "detail" carries: "internal server error" for Internal.
  std::string detail() const;
  // "internal error: a: b: c", the log line of an Internal error.
  std::string internal_log_text() const;

  const char* what() const noexcept override { return display_.c_str(); }

 private:
  ApiError(Kind kind, std::string text);
  ApiError(Kind kind, std::vector<std::string> chain);
  Kind kind_;
  std::vector<std::string> chain_;
  std::string display_;
};

}  // namespace qm
