// The recording desktop of isolated runs, and the application id that keeps a
// test's launches apart from the user's own app.
#include <gtest/gtest.h>

#include "core/platform/application_id.h"
#include "core/platform/desktop.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

// The trace switch works here because the data variable is set with it. The "run" folder does not
// exist beforehand; tracing the first call makes it.
TEST(RecordingDesktop, KeepsAndTracesEachCallAndOpensNothing) {
  qm::testing::TempDir dir;
  const TestHooks hooks(testing::snapshot(
      {{"VELDMARK_APP_DATA", (dir / "run").string()}, {"VELDMARK_APP_TRACE", "1"}}));
  RecordingDesktop desktop(hooks);
  desktop.open_url("https://example.com/a?b#c");
  desktop.open_file("/tmp/some file.log");
  desktop.reveal_file("/tmp/x/veld-mark.db");
  desktop.beep();
  const std::vector<std::string> calls = {"open-url https://example.com/a?b#c",
                                          "open-file /tmp/some file.log",
                                          "reveal-file /tmp/x/veld-mark.db", "beep"};
  EXPECT_EQ(desktop.calls(), calls);
  const std::string trace = qm::testing::read_file(dir / "run/supervisor-trace.log");
  for (const auto& call : calls) {
    // The tab before and the newline after pin the whole message, so "beep" inside some longer
    // line would not satisfy the check.
    EXPECT_NE(trace.find("\tdesktop\t" + call + "\n"), std::string::npos) << trace;
  }
}

// An ordinary run uses the plain id. An isolated run adds ".t" and a suffix that depends on the
// data folder, so two folders give two ids while the same folder gives the same one.
TEST(ApplicationId, IsTheAppsOwnUnlessIsolatedAndThenDiffersPerDataFolder) {
  const TestHooks ordinary(testing::snapshot({}));
  EXPECT_EQ(applicationId(ordinary), "org.quillmere.Quillmere");
  const TestHooks a(testing::snapshot({{"VELDMARK_APP_DATA", "/tmp/run-a"}}));
  // The trailing slash must not count as a difference, or one folder would have two ids.
  const TestHooks a2(testing::snapshot({{"VELDMARK_APP_DATA", "/tmp/run-a/"}}));
  const TestHooks b(testing::snapshot({{"VELDMARK_APP_DATA", "/tmp/run-b"}}));
  EXPECT_TRUE(applicationId(a).starts_with("org.quillmere.Quillmere.t"));
  EXPECT_EQ(applicationId(a), applicationId(a2)) << "the same folder";
  EXPECT_NE(applicationId(a), applicationId(b));
  // A valid bus name element: letters, digits and "_", not starting with a digit.
  const std::string last = applicationId(a).substr(applicationId(a).rfind('.') + 1);
  // The leading "t" and 16 hexadecimal digits. The "t" is what keeps the element from starting
  // with a digit.
  EXPECT_EQ(last.size(), 17u);
  EXPECT_EQ(last.find_first_not_of("t0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace qm::desktop
