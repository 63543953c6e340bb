// The report script in the running app: it opens the window over the first
// page, fills in and sends the report to a stand-in site, takes its pictures
// and reads the Help menu, writing one trace line per step.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "core/platform/app_info.h"
#include "support/wait.h"
#include "tests/gtk/report_images_fixture.h"
#include "tests/main/app_run.h"
#include "tests/support/stub_server.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using testing::AppRun;

// The defaults mark a picture that could not be loaded: 0 by 0 with a luminance of -1, a value no
// decoded picture can have.
struct Picture {
  int width = 0, height = 0;
  double luminance = -1;
};

Picture pictureOf(const fs::path& file) {
  Picture out;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pixbuf) return out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  // Rows may be padded, so a pixel is found by the stride and not by width times channels. With an
  // alpha channel n is 4 and the fourth byte is left out of the sum.
  const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  double sum = 0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const guchar* px = p + y * stride + x * n;
      // The Rec. 709 weights add up to 1, so the mean stays on the 0 to 255 scale of the bytes: a
      // white pixel gives 255, a black one 0.
      sum += 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2];
    }
  }
  out.luminance = sum / (static_cast<double>(out.width) * out.height);
  g_object_unref(pixbuf);
  return out;
}

TEST(ReportProcess, TheScriptFillsInSendsPicturesAndReadsTheMenu) {
  testing::StubServer site({}, [](const testing::StubRequest& r) -> std::optional<testing::StubResponse> {
    if (r.method == "POST" && r.path == "/api/report") {
      return testing::StubResponse{201, "application/json", R"({"id":"R-1"})", {}};
    }
    return std::nullopt;
  });
  AppRun run;
  const fs::path shot = run.home.dir / "shot.png";
  // The picture has to be on disk before the app starts, because the script's image step names it
  // by path.
  qm::testing::write_file(shot, testing::noisePng(64, 48));
  const fs::path pictures = run.home.dir / "pictures";
  run.extra["VELDMARK_APP_SITE_URL"] = "http://127.0.0.1:" + std::to_string(site.port());
  run.extra["VELDMARK_APP_SNAPSHOTS"] = pictures.string();
  // The doubled backslash hands the script a backslash and an n, which arrive in the note as one
  // line feed. The spaces around the address are there to be trimmed, and remove:7 names a picture
  // that does not exist.
  run.extra["VELDMARK_APP_REPORT_SCRIPT"] =
      "open;note:It broke\\nbadly;email: me@example.com ;log;image:" + shot.string() +
      ";remove:7;send;snapshot:x;menu";
  const pid_t app = run.start();
  // The emptiness check comes first because back() on an empty vector is undefined.
  ASSERT_TRUE(eventually([&] { return !run.traced("report-step").empty() &&
                                      run.traced("report-step").back() == "done"; },
                         120s))
      << run.trace();
  // The note counts 14: 8 for "It broke", 1 for the line feed, 5 for "badly". The picture count
  // starts at 1 with the page's own, rises to 2 with the added file, and stays there after
  // remove:7.
  EXPECT_EQ(run.traced("report-step"),
            (std::vector<std::string>{"open images=1 note=0 editing",
                                      "note images=1 note=14 editing",
                                      "email images=1 note=14 editing",
                                      "log images=1 note=14 editing",
                                      "image images=2 note=14 editing",
                                      "remove images=2 note=14 editing",
                                      "send images=2 note=14 sent R-1",
                                      "snapshot images=2 note=14 sent R-1",
                                      "menu has Report a Problem\u2026", "done"}));

  const auto requests = site.requests();
  // Stops here on any other count, since the checks below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].userAgent, "Quillmere/" + std::string(AppInfo::version) + " (Linux)");
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find("name=\"note\"\r\n\r\nIt broke\nbadly\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"email\"\r\n\r\nme@example.com\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"log\"\r\n\r\n=== server.log ===\n"), std::string::npos);
  EXPECT_NE(body.find("filename=\"image-1.png\""), std::string::npos) << "the page's picture";
  EXPECT_NE(body.find("filename=\"image-2.png\""), std::string::npos);
  EXPECT_EQ(run.traced("report-step").size(), 10u);

  // The thank-you face in both themes, the same size, the dark one darker.
  const Picture light = pictureOf(pictures / "report-x-light.png");
  const Picture dark = pictureOf(pictures / "report-x-dark.png");
  EXPECT_EQ(light.width, 540);
  EXPECT_GT(light.height, 80);
  EXPECT_EQ(dark.width, light.width);
  EXPECT_EQ(dark.height, light.height);
  // The difference is on the 0 to 255 scale. A missing dark picture would count as -1 and could
  // pass here, but the size checks above catch it.
  EXPECT_GT(light.luminance - dark.luminance, 60) << light.luminance << " " << dark.luminance;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pictures, ec)) {
    EXPECT_EQ(entry.path().extension(), ".png") << "no temporary file left: " << entry.path();
  }
  // The copies are kept for looking at, so a failed copy lands in ec and does not fail the test.
  fs::copy_file(pictures / "report-x-light.png", fs::path(QM_UI_ARTIFACTS) / "report-x-light.png",
                fs::copy_options::overwrite_existing, ec);
  fs::copy_file(pictures / "report-x-dark.png", fs::path(QM_UI_ARTIFACTS) / "report-x-dark.png",
                fs::copy_options::overwrite_existing, ec);

  run.activate("quit");
  const auto status = testing::waitWithin(app, 30s);
  // Must hold before the status is dereferenced below.
  ASSERT_TRUE(status) << "the app did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace qm::desktop
