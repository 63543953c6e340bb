/*
 * Supplies the fake image codec and wires a problem report to fakes owned by the rig. Page
 * snapshots and off-thread jobs complete inside the call, so a test advances the rest through the
 * executor and the uploader's answers.
 */
#include "tests/core/support/report_fakes.h"

namespace qm::desktop::testing {

ImageRef FakeCodec::decode(std::string_view bytes) {
  if (bytes.starts_with("img:") || bytes.starts_with("\x89PNG") || bytes.starts_with("\xff\xd8\xff")) {
    return std::make_shared<FakeImage>(std::string(bytes.substr(0, 8)));
  }
  return nullptr;
}

std::optional<std::string> FakeCodec::encodePng(const DecodedImage&) {
  // The size counts the 8 signature bytes, so 100 gives 92 of filler; pngSize must be at least 8
  // or the subtraction wraps.
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(pngSize - 8, 'p');
}

std::optional<std::string> FakeCodec::encodeJpeg(const DecodedImage&, int quality) {
  jpegQualities.push_back(quality);
  // Quality 70 picks index 1, by default 40 bytes; anything other than 85 or 70 uses the last
  // size.
  const std::size_t i = quality == 85 ? 0 : quality == 70 ? 1 : 2;
  return std::string("\xff\xd8\xff", 3) + std::string(jpegSizes[i] - 3, 'j');
}

ReportRig::ReportRig() {
  ReportProblem::Setup s;
  s.executor = executor;
  s.codec = &codec;
  s.uploader = &uploader;
  s.store = &store;
  // Read at call time, so a test can change the site or log after construction.
  s.siteUrl = [this] { return site; };
  s.recentLog = [this] { return log; };
  s.appText = "Quillmere 2.0.0 (7), Intel";
  s.osText = "6.1.0";
  s.userAgent = "Quillmere/2.0.0 (Linux)";
  s.snapshotPage = [this](const TabRef&, std::function<void(ImageRef)> done) {
    ++snapshots;
    done(std::make_shared<FakeImage>("page"));
  };
  s.offThread = [](std::function<void()> job) { job(); };
  s.makeBoundary = [] { return std::string("quillmere-TEST"); };
  report = std::make_unique<ReportProblem>(std::move(s));
  watching = report->observe([this] {
    const std::string now = report->phase().describe();
    if (phases.empty() || phases.back() != now) phases.push_back(now);
  });
}

}  // namespace qm::desktop::testing
