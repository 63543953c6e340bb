#pragma once
// ReportUploader: the port that posts a problem report to the maker's site, and
// the mapping of its reply to the report's next phase. The GTK layer posts
// over libsoup; tests post to a stand-in or use a fake.
//
// upload() returns at once; `done` runs later on the main thread, exactly once,
// unless the uploader is destroyed first. The uploader bounds the whole request
// by its time-out and the reply body it keeps by kReplyLimit bytes.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/report/report_phase.h"

namespace qm::desktop {

struct UploadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct UploadReply {
  // The HTTP status; nothing when no response came (no connection, time-out).
  std::optional<int> status;
  std::string body;
  // Why no response came, in the system's words.
  std::string error;
};

class ReportUploader {
 public:
  static constexpr std::size_t kReplyLimit = 65536;
  virtual ~ReportUploader() = default;
  virtual void upload(UploadRequest request, std::function<void(UploadReply)> done) = 0;
};

// The failure texts the user sees.
inline constexpr std::string_view kNoSiteMessage =
    "This copy of Quillmere was built without the website\u2019s address, so it cannot send "
    "reports.";

// sent(id) for a 201 whose JSON object has a string "id"; failed with the
// object's string "error" for any other reply that has one; else failed with
// "The website could not take the report (HTTP <status>)."; no response is
// "Could not reach <host>: <error> Your report is still here; try again later."
// (`host` empty: "the website").
ReportPhase outcomeOf(const UploadReply& reply, std::string_view host);

}  // namespace qm::desktop
