// server.log: the banner of each launch, the lines the supervisor appends, and
// its one older generation.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/platform/paths.h"
#include "core/platform/test_hooks.h"
#include "core/supervisor/server_launch.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// The members depend on declaration order: the environment comes from the temporary home, the
// hooks from the environment, and the paths from both. Reordering them would read members not yet
// constructed.
struct LogFixture {
  testing::HomeFixture home;
  EnvironmentSnapshot env = home.env({});
  TestHooks hooks{env};
  Paths paths{env, hooks, "/opt/qm/bin/quillmere"};
};

// Linux lists each open descriptor as a symbolic link under /proc/self/fd. The error_code overload
// does not throw, so a closed descriptor yields an empty string.
std::string linkOf(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

const std::string kBanner =
    "\n=== Quillmere app 2.0.0 (0) starting server at 2026-12-15T08:13:32Z ===\n";

// The 750 ms make rounding visible: the banner must say 08:13:32, and rounding to the nearest
// second would give 08:13:33.
std::chrono::system_clock::time_point bannerTime() {
  // 2026-12-15T08:13:32.750Z: the fraction is not written.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797322412750));
}

// 9000000 bytes exceed the limit of 8388608 (8 * 1024 * 1024), so the log moves to ".1" over the
// short file already there.
TEST(ServerLog, ALogLargerThan8MiBRotatesAndTheNewOneStartsWithTheBanner) {
  LogFixture f;
  f.paths.ensureDirectories();
  const fs::path log = f.paths.serverLog();
  qm::testing::write_file(log.string() + ".1", "oldest generation");
  qm::testing::write_file(log, std::string(9000000, 'x'));
  const int fd = ServerLaunch::openLog(f.paths, bannerTime());
  ASSERT_GE(fd, 0);
  // The write goes straight to the descriptor, as a server's output would, so the later comparison
  // shows that the banner was in the file first.
  ASSERT_EQ(::write(fd, "server line\n", 12), 12);
  ::close(fd);
  EXPECT_EQ(fs::file_size(log.string() + ".1"), 9000000u) << "replaced the older generation";
  EXPECT_EQ(qm::testing::read_file(log), kBanner + "server line\n");
  // The new file is readable and writable by its owner alone.
  EXPECT_EQ(testing::fileMode(log), 0600u);
}

TEST(ServerLog, ALogOfExactly8MiBStaysAndGetsTheBannerAppended) {
  LogFixture f;
  f.paths.ensureDirectories();
  const fs::path log = f.paths.serverLog();
  // This is exactly 8 * 1024 * 1024 bytes, so the comparison has to be "larger than", not "at
  // least".
  qm::testing::write_file(log, std::string(8388608, 'x'));
  const int fd = ServerLaunch::openLog(f.paths, bannerTime());
  ::close(fd);
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  EXPECT_EQ(fs::file_size(log), 8388608u + kBanner.size());
  // This call finds the log by its path and not by a descriptor, and must still add after the
  // banner.
  ServerLaunch::appendToLog(f.paths, "=== app: a line\n");
  const std::string all = qm::testing::read_file(log);
  EXPECT_EQ(all.substr(8388608), kBanner + "=== app: a line\n");
}

TEST(ServerLog, AFolderNamedLikeTheOlderGenerationIsKeptAndTheBannerAppended) {
  // Empty, since the fault was a removal that takes an empty folder too.
  LogFixture f;
  f.paths.ensureDirectories();
  const fs::path log = f.paths.serverLog();
  // The rename cannot replace this folder with a file, so the oversized log has to stay in place
  // and keep taking output.
  fs::create_directories(log.string() + ".1");
  qm::testing::write_file(log, std::string(9000000, 'x'));
  ::close(ServerLaunch::openLog(f.paths, bannerTime()));
  EXPECT_TRUE(fs::is_directory(log.string() + ".1"));
  EXPECT_EQ(fs::file_size(log), 9000000u + kBanner.size()) << "the log grows on";
}

TEST(ServerLog, AnUnopenableLogGivesTheNullDeviceAndAppendsNothing) {
  LogFixture f;
  f.paths.ensureDirectories();
  fs::create_directories(f.paths.serverLog());  // a folder where the file belongs
  const int fd = ServerLaunch::openLog(f.paths, bannerTime());
  // The caller still gets a usable descriptor, so a launch does not depend on the log.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(linkOf(fd), "/dev/null");
  ::close(fd);
  ServerLaunch::appendToLog(f.paths, "lost\n");
  EXPECT_TRUE(testing::listNames(f.paths.serverLog()).empty());
}

// Only openLog creates the file; a line appended before the first launch is dropped.
TEST(ServerLog, AppendingNeverCreatesTheLog) {
  LogFixture f;
  f.paths.ensureDirectories();
  ServerLaunch::appendToLog(f.paths, "nothing to append to\n");
  EXPECT_FALSE(fs::exists(f.paths.serverLog()));
}

}  // namespace
}  // namespace qm::desktop
