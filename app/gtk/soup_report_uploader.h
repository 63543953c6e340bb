#pragma once
// SoupReportUploader: posts a problem report with libsoup on the GLib main loop
// (https through glib-networking). The whole request, reply body included, is
// cut off after the time-out given at construction; the reply body is kept up
// to ReportUploader::kReplyLimit bytes; redirects are not followed, so the
// report never goes to an address it was not sent to. An upload that is still
// running when the uploader is destroyed is cancelled and never answers.
// GTK main thread only.
#include <chrono>
#include <memory>

#include "core/report/report_upload.h"

typedef struct _SoupSession SoupSession;

namespace qm::desktop {

class SoupReportUploader final : public ReportUploader {
 public:
  explicit SoupReportUploader(std::chrono::seconds timeout = std::chrono::seconds(90));
  ~SoupReportUploader() override;
  SoupReportUploader(const SoupReportUploader&) = delete;
  SoupReportUploader& operator=(const SoupReportUploader&) = delete;

  void upload(UploadRequest request, std::function<void(UploadReply)> done) override;

 private:
  SoupSession* session_ = nullptr;
  std::chrono::seconds timeout_;
  // Shared with the uploads in flight, which stop answering once it is false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::desktop
