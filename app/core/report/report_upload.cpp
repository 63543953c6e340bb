/*
 * Names a report's phase in words and turns an upload's reply into the next phase. The checks in
 * outcomeOf run from the most specific answer to the most general, so a reply that fits none of
 * them still ends as a failure with its HTTP status.
 */
#include "core/report/report_upload.h"

#include <nlohmann/json.hpp>

namespace qm::desktop {

std::string ReportPhase::describe() const {
  switch (kind) {
    case Kind::editing:
      return "editing";
    case Kind::sending:
      return "sending";
    case Kind::sent:
      return "sent " + text;
    case Kind::failed:
      return "failed " + text;
  }
  return {};
}

ReportPhase outcomeOf(const UploadReply& reply, std::string_view host) {
  if (!reply.status) {
    std::string error = reply.error;
    // The system's texts mostly lack a closing stop; the sentence after needs one.
    if (error.empty()) error = "The connection failed.";
    // back() needs a text that is not empty, so the default above must come first. "Timed out"
    // becomes "Timed out." here.
    if (error.back() != '.' && error.back() != '!' && error.back() != '?') error.push_back('.');
    return ReportPhase::failed("Could not reach " +
                               (host.empty() ? std::string("the website") : std::string(host)) +
                               ": " + error + " Your report is still here; try again later.");
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value; that is no
  // object, so the status text at the end is used.
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_object()) {
    const auto id = body.find("id");
    if (*reply.status == 201 && id != body.end() && id->is_string()) {
      return ReportPhase::sent(id->get<std::string>());
    }
    const auto error = body.find("error");
    if (error != body.end() && error->is_string()) {
      return ReportPhase::failed(error->get<std::string>());
    }
  }
  return ReportPhase::failed("The website could not take the report (HTTP " +
                             std::to_string(*reply.status) + ").");
}

}  // namespace qm::desktop
