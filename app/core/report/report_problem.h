#pragma once
// ReportProblem: the one problem report of the process, which the report
// window shows and edits and the report script drives. A report whose sending
// failed or was cancelled is still there when the window opens again; only a
// sent one is cleared, at the next prepare().
//
// Only send() uploads, and only from the editing or failed phase with a note
// that is more than white space and a site to send to; at most one upload runs. Images are read,
// decoded and encoded off the main thread (`offThread`), and at most kMaxImages
// are attached, counting those still being encoded. The e-mail address is
// remembered under "reportEmail" after a report was taken.
//
// Main executor's thread only; observers hear of every change synchronously.
// Lives as long as the tasks it started (the app's lives for the process).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/published.h"
#include "core/report/image_codec.h"
#include "core/report/report_images.h"
#include "core/report/report_phase.h"
#include "core/report/report_upload.h"
#include "core/shell/browser_windows.h"
#include "core/runtime/task.h"

namespace qm::desktop {

class SettingsStore;

// Bytes shared by every copy, so a report's images go to another thread
// without being copied. Never changed once made.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  const std::string& str() const;
  operator std::string_view() const { return str(); }
  std::size_t size() const { return str().size(); }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedBytes& b);

 private:
  std::shared_ptr<const std::string> bytes_;
};

class ReportProblem {
 public:
  static constexpr std::size_t kMaxImages = 3;
  static constexpr std::string_view kEmailKey = "reportEmail";

  struct Attachment {
    std::string id;    // a new random UUID each
    SharedBytes data;  // exactly the bytes sent
    std::string type;  // "image/png" or "image/jpeg"
    ImageRef preview;
  };

  struct Setup {
    std::shared_ptr<Executor> executor;
    ImageCodec* codec = nullptr;
    ReportUploader* uploader = nullptr;
    SettingsStore* store = nullptr;
    // The site's base address now (reportSiteUrl), or nothing.
    std::function<std::optional<std::string>()> siteUrl;
    // The "log" part's text (recentLog).
    std::function<std::string()> recentLog;
    std::string appText;    // the "app" part
    std::string osText;     // the "os" part
    std::string userAgent;  // the request's User-Agent
    // A picture of the tab's visible page, handed to `done` (null when there is none).
    std::function<void(const TabRef&, std::function<void(ImageRef)> done)> snapshotPage;
    // Runs image work away from the main thread; a new thread each when empty.
    std::function<void(std::function<void()>)> offThread;
    // The boundary of each attempt; MultipartForm::newBoundary when empty.
    std::function<std::string()> makeBoundary;
  };

  explicit ReportProblem(Setup setup);
  ReportProblem(const ReportProblem&) = delete;
  ReportProblem& operator=(const ReportProblem&) = delete;

  const std::string& note() const { return note_; }
  const std::string& email() const { return email_; }
  bool includeLog() const { return includeLog_; }
  const std::vector<Attachment>& images() const { return images_; }
  const ReportPhase& phase() const { return phase_; }
  void setNote(std::string note);
  void setEmail(std::string email);
  void setIncludeLog(bool on);

  // Not sending, the note holds more than spaces and line breaks, and there
  // is a site to send to.
  bool canSend() const;
  // Whether the build or the run names a site that takes reports.
  bool hasSite() const;
  // Room for another image, counting those still being encoded.
  bool hasRoom() const { return images_.size() + pending_ < kMaxImages; }

  // Readies the report for a newly opened window: a sent report is cleared
  // (the e-mail stays), the phase becomes editing (failed with kNoSiteMessage
  // when there is no site to send to), and an empty report gets a
  // picture of `capturing`'s page. A sending report is left as it is, so a
  // second upload cannot start beside the first.
  Task<void> prepare(TabRef capturing);
  // Attaches a decoded image, or an image file; true when it was attached.
  Task<bool> add(ImageRef image);
  Task<bool> addFile(std::filesystem::path file);
  // Each file in order, all of them even after one fails (a drop, the open
  // panel); true when at least one was attached.
  Task<bool> addFiles(std::vector<std::filesystem::path> files);
  // Removes the image with this id; the rest keep their order.
  void remove(const std::string& id);
  // Sends the report and moves the phase on; nothing when canSend() is false.
  Task<void> send();

  // Closes the window that shows the report; set by the window's host.
  std::function<void()> close = [] {};

  // Every change of the fields above, after it is made.
  [[nodiscard]] Subscription observe(std::function<void()> changed);

  // What send() uploads; cheap to copy.
  struct Content {
    std::string note;
    std::string email;
    bool includeLog = false;
    std::vector<Attachment> images;
  };
  Content content() const { return {note_, email_, includeLog_, images_}; }
  // The request send() makes for the report as it stands now.
  UploadRequest request(const std::string& base, const std::string& boundary) const {
    return requestFor(content(), base, boundary);
  }

 private:
  void changed();
  // Reads only `content` and the fixed texts of the setup (and the log files),
  // so it may run on any thread.
  UploadRequest requestFor(const Content& content, const std::string& base,
                           const std::string& boundary) const;
  // Encodes `image`, or else reads and encodes `file`, away from the main thread.
  Task<bool> attach(ImageRef image, std::filesystem::path file);

  Setup setup_;
  std::string note_;
  std::string email_;
  bool includeLog_ = false;
  std::vector<Attachment> images_;
  std::size_t pending_ = 0;
  ReportPhase phase_;
  std::vector<std::pair<std::shared_ptr<bool>, std::function<void()>>> observers_;
};

// The note and the address as they are sent: the note without white space
// and line breaks at either end, the address without spaces and tabs.
std::string trimmedNote(std::string_view note);
std::string trimmedEmail(std::string_view email);

}  // namespace qm::desktop
