#pragma once
// Fakes for the problem report's headless tests: a codec whose "images" are
// texts with a size, an uploader that keeps its requests and answers when told,
// and a report over both on a virtual clock.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/executor.h"
#include "core/report/image_codec.h"
#include "core/report/report_problem.h"
#include "core/settings/settings_store.h"
#include "support/temp_dir.h"

namespace qm::desktop::testing {

struct FakeImage : DecodedImage {
  explicit FakeImage(std::string n) : name(std::move(n)) {}
  int width() const override { return 4; }
  int height() const override { return 3; }
  std::string name;
};

// Reads any bytes that start with "img:"; a PNG or JPEG signature counts as an
// image too. Encodings have the sizes a test sets.
struct FakeCodec : ImageCodec {
  std::size_t pngSize = 100;
  std::vector<std::size_t> jpegSizes = {50, 40, 30};  // for 85, 70, 50
  std::vector<int> jpegQualities;
  ImageRef decode(std::string_view bytes) override;
  std::optional<std::string> encodePng(const DecodedImage& image) override;
  std::optional<std::string> encodeJpeg(const DecodedImage& image, int quality) override;
};

struct FakeUploader : ReportUploader {
  std::vector<UploadRequest> requests;
  std::vector<std::function<void(UploadReply)>> pending;
  void upload(UploadRequest request, std::function<void(UploadReply)> done) override {
    requests.push_back(std::move(request));
    pending.push_back(std::move(done));
  }
  void answer(UploadReply reply) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(reply));
  }
};

struct ReportRig {
  qm::testing::TempDir dir;
  std::shared_ptr<ManualExecutor> executor = ManualExecutor::create();
  SettingsStore store{dir.path(), "settings"};
  FakeCodec codec;
  FakeUploader uploader;
  std::optional<std::string> site = "https://example.test/base";
  std::string log = "=== server.log ===\nline";
  int snapshots = 0;
  std::unique_ptr<ReportProblem> report;
  std::vector<std::string> phases;  // each change's phase, when it differs from the last

  ReportRig();
  ReportProblem& r() { return *report; }
  // Runs the task to its end on the virtual clock.
  template <class T>
  auto run(Task<T> task) {
    task.start(executor);
    executor->runReady();
    return task.result();
  }
  Subscription watching;
};

}  // namespace qm::desktop::testing
