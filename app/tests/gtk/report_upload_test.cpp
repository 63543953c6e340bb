// The problem report with its real parts: the gdk-pixbuf codec on real image
// files, and sending through libsoup to a stand-in site on 127.0.0.1 that
// records what it got, in each of the ways a site can answer.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>


#include "core/report/report_images.h"
#include "core/report/report_problem.h"
#include "core/report/report_site.h"
#include "core/settings/settings_store.h"
#include "gtk/glib_executor.h"
#include "gtk/pixbuf_codec.h"
#include "gtk/soup_report_uploader.h"
#include "support/temp_dir.h"
#include "tests/gtk/report_images_fixture.h"
#include "tests/support/run_until.h"
#include "tests/support/stub_server.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_until;
using testing::StubResponse;
using testing::StubServer;

TEST(PixbufCodec, KeepsPngAndJpegFilesUpToTheLimitAndReencodesTheRest) {
  qm::testing::TempDir dir;
  PixbufCodec codec;
  const std::string small = testing::noisePng(32, 24);
  // Both files hold the same 32 × 24 picture and differ by one byte of padding, so only the size
  // limit can explain a different outcome.
  const std::string exact = testing::paddedPng(small, kImageLimit);
  const std::string over = testing::paddedPng(small, kImageLimit + 1);
  ASSERT_EQ(exact.size(), 8'388'608u);
  qm::testing::write_file(dir / "exact.png", exact);
  qm::testing::write_file(dir / "over.png", over);
  qm::testing::write_file(dir / "dot.gif", testing::kTinyGif);
  qm::testing::write_file(dir / "words.txt", "not an image\n");

  auto kept = encodeFileForReport(codec, dir / "exact.png");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->type, "image/png");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(kept->data == exact) << "the file's own bytes";

  auto reencoded = encodeFileForReport(codec, dir / "over.png");
  ASSERT_TRUE(reencoded);
  EXPECT_EQ(reencoded->type, "image/png");
  // The picture is 32 * 24 * 4 = 3072 bytes of raw pixels; a result this far below 8 MiB shows
  // that the padding went away and the file was encoded anew.
  EXPECT_LT(reencoded->data.size(), 100'000u);
  EXPECT_EQ(reencoded->preview->width(), 32);

  auto gif = encodeFileForReport(codec, dir / "dot.gif");
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->type, "image/png");
  // Checks the bytes themselves, since the type field alone could say PNG over GIF data.
  EXPECT_EQ(signatureType(gif->data), "image/png");

  EXPECT_FALSE(encodeFileForReport(codec, dir / "words.txt"));
  EXPECT_FALSE(encodeFileForReport(codec, dir / "absent.png"));

  // JPEG of an image with an alpha channel (a page snapshot has one).
  ImageRef image = codec.decode(small);
  // noisePng makes RGBA pixels and JPEG stores no alpha, so the encoder has to cope with the
  // fourth channel.
  ASSERT_TRUE(image);
  auto jpeg = codec.encodeJpeg(*image, 85);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(signatureType(*jpeg), "image/jpeg");
  EXPECT_TRUE(codec.decode(*jpeg));
}

// A report over the real codec and uploader on the GLib loop, to a stand-in.
struct SiteRig {
  // Member order matters: the report is given pointers to store, codec and uploader, and the
  // site's handler reads answer, so these are declared earlier and destroyed later than their
  // users.
  qm::testing::TempDir dir;
  std::shared_ptr<GlibExecutor> executor = GlibExecutor::create();
  SettingsStore store{dir.path(), "settings"};
  PixbufCodec codec;
  SoupReportUploader uploader{std::chrono::seconds(90)};
  StubResponse answer{201, "application/json", R"({"id":"R-1"})", {}};
  // The handler reads answer at each request, so a test can replace it after the rig is built.
  // Matching the full path shows that /api/report is added after the site's own /base.
  StubServer site{{}, [this](const testing::StubRequest& r) -> std::optional<StubResponse> {
                    if (r.path == "/base/api/report") return answer;
                    return std::nullopt;
                  }};
  std::optional<std::string> siteUrl = "http://127.0.0.1:" + std::to_string(site.port()) + "/base";
  std::vector<std::string> phases;
  std::unique_ptr<ReportProblem> report;
  Subscription watching;

  SiteRig() {
    ReportProblem::Setup s;
    s.executor = executor;
    s.codec = &codec;
    s.uploader = &uploader;
    s.store = &store;
    // Reads the member when called, so a test that resets siteUrl later takes the address away
    // from an existing report.
    s.siteUrl = [this] { return siteUrl; };
    s.recentLog = [] { return std::string("=== server.log ===\nstarted\n"); };
    s.appText = reportAppText("2.0.0", "7");
    s.osText = "6.1.0";
    s.userAgent = reportUserAgent("2.0.0");
    report = std::make_unique<ReportProblem>(std::move(s));
    watching = report->observe([this] {
      const std::string now = report->phase().describe();
      // Equal neighbours collapse into one entry, so phases lists transitions, such as editing,
      // sending, failed Too long, however often the observer runs.
      if (phases.empty() || phases.back() != now) phases.push_back(now);
    });
  }
  // Sends and waits on the real loop for the phase it ends in.
  ReportPhase send() {
    auto task = spawn(executor, report->send());
    // ASSERT_TRUE cannot be used in a function that returns a value. If the wait gives up, the
    // failure is recorded and the phase reached so far is returned.
    EXPECT_TRUE(run_until([&] { return task.done(); }));
    return report->phase();
  }
};

TEST(ReportUpload, TheStandInGetsTheExactBodyAndTheAppsUserAgent) {
  SiteRig rig;
  qm::testing::write_file(rig.dir / "shot.png", testing::noisePng(8, 8));
  // The spaces, tab and newline around the note and the address must be gone in the sent body and
  // in the stored setting.
  rig.report->setNote("  It broke\n");
  rig.report->setEmail(" me@example.com\t");
  rig.report->setIncludeLog(true);
  auto adding = spawn(rig.executor, rig.report->addFile(rig.dir / "shot.png"));
  ASSERT_TRUE(run_until([&] { return adding.done(); }));
  ASSERT_EQ(rig.report->images().size(), 1u);

  EXPECT_EQ(rig.send(), ReportPhase::sent("R-1"));
  EXPECT_EQ(rig.store.string("reportEmail"), "me@example.com");
  const auto requests = rig.site.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::StubRequest& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.userAgent, "Quillmere/2.0.0 (Linux)");
  std::string type;
  for (const auto& [name, value] : got.headers) {
    if (name == "content-type") type = value;
  }
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary changes with each send, so it is taken from the received header and the expected
  // body is rebuilt with it. This also needs the report to keep its content after a successful
  // send.
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(got.body, rig.report->request(*rig.siteUrl, boundary).body);
  EXPECT_NE(got.body.find("Content-Disposition: form-data; name=\"note\"\r\n\r\nIt broke\r\n"),
            std::string::npos);

  // The next attempt has a new boundary; an empty address is remembered as empty.
  rig.report->setEmail("");
  EXPECT_EQ(rig.send(), ReportPhase::sent("R-1"));
  EXPECT_EQ(rig.store.string("reportEmail"), "");
  const auto both = rig.site.requests();
  ASSERT_EQ(both.size(), 2u);
  // A multipart body opens with its boundary line, so differing first bytes show a new boundary.
  EXPECT_NE(both[1].body.substr(0, 60), both[0].body.substr(0, 60));
}

TEST(ReportUpload, EachKindOfAnswerEndsInItsPhaseAndKeepsTheReport) {
  const std::string could = "The website could not take the report (HTTP ";
  const struct {
    StubResponse answer;
    std::string phase;
  } cases[] = {
      {{201, "application/json", R"({"reference":"R-1"})", {}}, "failed " + could + "201)."},
      {{200, "application/json", R"({"id":"R-1"})", {}}, "failed " + could + "200)."},
      {{400, "application/json", R"({"error":"Too long"})", {}}, "failed Too long"},
      {{500, "text/html", "<html><body>Oops</body></html>", {}}, "failed " + could + "500)."},
  };
  // Success takes both status 201 and an id: a 201 without one and a 200 with one both fail. A
  // JSON error text is shown as it is; other answers give the general line with the status, such
  // as HTTP 500.
  for (const auto& c : cases) {
    SiteRig rig;
    rig.answer = c.answer;
    rig.report->setNote("It broke");
    EXPECT_EQ(rig.send().describe(), c.phase);
    EXPECT_EQ(rig.report->note(), "It broke");
    // The address is stored after a successful send, not after a failed one.
    EXPECT_FALSE(rig.store.stores("reportEmail"));
    EXPECT_EQ(rig.phases, (std::vector<std::string>{"editing", "sending", c.phase}));
  }
}

TEST(ReportUpload, AnUnansweredCloseAClosedPortAndNoAddressFailWithoutLosingTheReport) {
  const std::string tail = " Your report is still here; try again later.";
  {
    SiteRig rig;
    rig.site.setMode(StubServer::Mode::close);
    rig.report->setNote("It broke");
    const ReportPhase phase = rig.send();
    EXPECT_EQ(phase.kind, ReportPhase::Kind::failed);
    // The middle of the message is the network layer's own wording, so just the fixed start and
    // end are compared.
    EXPECT_TRUE(phase.text.starts_with("Could not reach 127.0.0.1: ")) << phase.text;
    EXPECT_TRUE(phase.text.ends_with(tail)) << phase.text;
  }
  {
    SiteRig rig;
    // siteUrl was built while the server ran, so it still names the port that is now closed.
    rig.site.stop();
    rig.report->setNote("It broke");
    const ReportPhase phase = rig.send();
    EXPECT_TRUE(phase.text.starts_with("Could not reach 127.0.0.1: ")) << phase.text;
    EXPECT_TRUE(phase.text.ends_with(tail)) << phase.text;
    EXPECT_EQ(rig.report->note(), "It broke");
  }
  {
    SiteRig rig;
    rig.siteUrl.reset();
    rig.report->setNote("It broke");
    EXPECT_EQ(rig.send(), ReportPhase::failed(std::string(kNoSiteMessage)));
    // Without an address the report goes straight from editing to failed, with no sending phase
    // between.
    EXPECT_EQ(rig.phases, (std::vector<std::string>{"editing", "failed " + std::string(kNoSiteMessage)}));
    EXPECT_TRUE(rig.site.requests().empty());
  }
}

TEST(ReportUpload, TheTimeOutEndsARequestTheSiteHolds) {
  SiteRig rig;
  // The rig's own uploader waits 90 seconds; this one gives up after 1, which keeps the test
  // short.
  SoupReportUploader quick{std::chrono::seconds(1)};
  rig.site.setMode(StubServer::Mode::hold);
  UploadRequest request{rig.siteUrl.value() + "/api/report", {}, "x"};
  std::optional<UploadReply> reply;
  quick.upload(request, [&](UploadReply r) { reply = std::move(r); });
  ASSERT_TRUE(run_until([&] { return reply.has_value(); }));
  // No status means that no HTTP answer arrived, which sets a time-out apart from a refusal by the
  // site.
  EXPECT_FALSE(reply->status);
  EXPECT_EQ(reply->error, "The request timed out after 1 seconds.");
  // Leaves hold mode before the rig and its server are destroyed.
  rig.site.setMode(StubServer::Mode::serve);
}

}  // namespace
}  // namespace qm::desktop
