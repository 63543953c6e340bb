/*
 * Builds request errors and derives the status, the kind text and the reply text from their kind.
 * Every constructor path ends in the one that takes a chain, which computes the display text once.
 * The messages of an Internal error reach internal_log_text in full, while detail() replaces them
 * with a fixed phrase.
 */
#include "base/api_error.h"

#include "base/error_chain.h"

namespace qm {

ApiError::ApiError(Kind kind, std::string text)
    : ApiError(kind, std::vector<std::string>{std::move(text)}) {}

ApiError::ApiError(Kind kind, std::vector<std::string> chain)
    : kind_(kind), chain_(std::move(chain)) {
  // text() and the next line call front(), so the chain must hold at least one message, if only an
  // empty one.
  if (chain_.empty()) chain_.emplace_back();
  display_ = kind_ == Kind::Busy ? "repo busy: " + chain_.front() : chain_.front();
}

ApiError ApiError::internal(const std::exception& cause) {
  // An error that is already Internal is copied whole, since error_messages would see its what()
  // but not the further messages in chain_. Other kinds are wrapped by their display text: a Busy
  // error "x" becomes an Internal one with "repo busy: x".
  if (auto* api = dynamic_cast<const ApiError*>(&cause); api && api->kind_ == Kind::Internal)
    return *api;
  return ApiError(Kind::Internal, base::error_messages(cause));
}

ApiError ApiError::internal(std::string message) {
  return ApiError(Kind::Internal, std::move(message));
}

ApiError ApiError::internal(std::vector<std::string> chain) {
  return ApiError(Kind::Internal, std::move(chain));
}

// Git shares 404 with NotFound, and Busy shares 503 with Unavailable; kind_text() is what tells
// them apart.
int ApiError::status() const {
  switch (kind_) {
    case Kind::NotFound:
      return 404;
    case Kind::BadRequest:
      return 400;
    case Kind::Conflict:
      return 409;
    case Kind::Forbidden:
      return 403;
    case Kind::Unavailable:
      return 503;
    case Kind::Busy:
      return 503;
    case Kind::Unsupported:
      return 415;
    case Kind::Git:
      return 404;
    case Kind::Internal:
      return 500;
  }
  return 500;
}

std::string_view ApiError::kind_text() const {
  switch (kind_) {
    case Kind::NotFound:
      return "not_found";
    case Kind::BadRequest:
      return "bad_request";
    case Kind::Conflict:
      return "conflict";
    case Kind::Forbidden:
      return "forbidden";
    case Kind::Unavailable:
      return "unavailable";
    case Kind::Busy:
      return "busy";
    case Kind::Unsupported:
      return "unsupported";
    case Kind::Git:
      return "git";
    case Kind::Internal:
      return "internal";
  }
  return "internal";
}

std::string ApiError::detail() const {
  return kind_ == Kind::Internal ? std::string("internal server error") : display_;
}

std::string ApiError::internal_log_text() const {
  std::string out = "internal error: ";
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace qm
