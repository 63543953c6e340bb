#pragma once
// ReportPhase: where a problem report stands. editing is the form; sending an
// upload under way; sent carries the reference the site returned; failed the
// message shown to the user. Equal when the same kind with the same text.
#include <string>

namespace qm::desktop {

struct ReportPhase {
  enum class Kind { editing, sending, sent, failed };
  Kind kind = Kind::editing;
  std::string text;  // the reference (sent) or the message (failed)

  static ReportPhase editing() { return {}; }
  static ReportPhase sending() { return {Kind::sending, {}}; }
  static ReportPhase sent(std::string id) { return {Kind::sent, std::move(id)}; }
  static ReportPhase failed(std::string message) { return {Kind::failed, std::move(message)}; }

  // "editing", "sending", "sent <id>", "failed <message>".
  std::string describe() const;
  bool operator==(const ReportPhase&) const = default;
};

}  // namespace qm::desktop
