// The server's environment and signature, and server.log with its banner and rotation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/settings/app_settings.h"
#include "core/runtime/executor.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_controller.h"
#include "core/supervisor/server_launch.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Vars;

// Builds what the server environment is made from, in member order: env comes from home, hooks
// from env, paths from both, and settings from paths and hooks. Reordering the members would use
// one before it is constructed. Tests change loginShell or settings and then call build().
struct EnvFixture {
  testing::HomeFixture home;
  EnvironmentSnapshot env;
  TestHooks hooks;
  Paths paths;
  std::unique_ptr<AppSettings> settings;
  LoginShellEnvironment::Resolved loginShell{"/login/bin:/usr/bin", std::nullopt};

  explicit EnvFixture(const Vars& inherited = {})
      : env(home.env(inherited)),
        hooks(env),
        paths(env, hooks, "/opt/qm/bin/quillmere"),
        settings(std::make_unique<AppSettings>(paths, hooks, ManualExecutor::create())) {}
  // Computed afresh from the current settings at each call, so two calls around a change show its
  // effect. The fixed 4242 stands for the parent process id.
  ServerController::Environment build() {
    return ServerController::environment(env, loginShell, paths, *settings, 4242);
  }
};

TEST(ServerEnvironment, DefaultSettingsGiveTheTenSignatureLinesInOrder) {
  EnvFixture f;
  const auto env = f.build();
  const std::string support = (f.home.data / "quillmere").string();
  // One NAME=value line per variable, sorted by name and joined by newlines, with none at the end.
  // The parent process id is left out.
  const std::string expected = "VELDMARK_ARTIFACTS_DIR=" + support +
                               "/artifacts\n"
                               "VELDMARK_BIND=127.0.0.1:8788\n"
                               "VELDMARK_CODE_ROOT=" +
                               f.home.home.string() +
                               "\n"
                               "VELDMARK_DB_PATH=" +
                               support +
                               "/veld-mark.db\n"
                               "VELDMARK_INDEX_DB_PATH=" +
                               (f.home.cache / "quillmere").string() +
                               "/index.db\n"
                               "VELDMARK_INDEX_ENABLED=true\n"
                               "VELDMARK_LOG=veld_mark=info,veld_mark::http=warn\n"
                               "VELDMARK_NATIVE=1\n"
                               "VELDMARK_SEARCH_TOKENIZER=trigram\n"
                               "VELDMARK_STATIC_DIR=/opt/qm/share/quillmere/web";
  EXPECT_EQ(ServerController::signature(env), expected);
  // Present in the environment though missing from the signature: it differs between app
  // processes, so counting it would change the signature without any change of settings.
  EXPECT_EQ(env.at("VELDMARK_PARENT_PID"), "4242");
  EXPECT_EQ(env.at("PATH"), "/login/bin:/usr/bin");
  EXPECT_FALSE(env.contains("SSH_AUTH_SOCK"));
  EXPECT_EQ(env.at("HOME"), f.home.home.string()) << "the inherited environment is the base";
}

TEST(ServerEnvironment, TheDefaultLogFilterNamesTheServersOwnAndItsHttpTargets) {
  EXPECT_EQ(kDefaultServerLogFilter, std::string("veld_mark=info,") + "veld_mark::http" + "=warn");
}

TEST(ServerEnvironment, AnInheritedLogFilterIsKeptAndCountsInTheSignature) {
  EnvFixture f(
      {{"VELDMARK_LOG", "debug"}, {"SSH_AUTH_SOCK", "/own/agent"}, {"VELDMARK_APP_DATA", "/x"}});
  f.loginShell.sshAuthSock = "/login/agent";
  const auto env = f.build();
  EXPECT_EQ(env.at("VELDMARK_LOG"), "debug");
  EXPECT_NE(ServerController::signature(env).find("\nVELDMARK_LOG=debug\n"), std::string::npos);
  // The login shell's agent socket wins over the inherited one.
  EXPECT_EQ(env.at("SSH_AUTH_SOCK"), "/login/agent");
  // No leading newline in the search, because VELDMARK_APP_DATA sorts before
  // VELDMARK_ARTIFACTS_DIR and is the first line.
  EXPECT_NE(ServerController::signature(env).find("VELDMARK_APP_DATA=/x\n"), std::string::npos)
      << "an inherited prefixed variable counts too";
}

TEST(ServerEnvironment, ExtraLinesOverrideEverythingAndOnlyPrefixedOnesChangeTheSignature) {
  EnvFixture f;
  const std::string base = ServerController::signature(f.build());
  struct Case {
    const char* extra;
    const char* name;
    const char* value;
    bool signatureChanges;
  };
  // With X given twice, the later line wins. VELDMARK_PARENT_PID has the prefix and can be
  // overridden, yet it stays out of the signature, so the prefix alone does not decide.
  const Case cases[] = {
      {"NO_COLOR=1", "NO_COLOR", "1", false},
      {"VELDMARK_POLL_INTERVAL_MS=1000", "VELDMARK_POLL_INTERVAL_MS", "1000", true},
      {"PATH=/opt/tools/bin", "PATH", "/opt/tools/bin", false},
      {"VELDMARK_BIND=0.0.0.0:9000", "VELDMARK_BIND", "0.0.0.0:9000", true},
      {"X=first\nX=second", "X", "second", false},
      {"VELDMARK_PARENT_PID=1", "VELDMARK_PARENT_PID", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Replaces the extra lines of the case before, so each case is compared with the base on its
    // own.
    f.settings->extraEnvironment.set(c.extra);
    const auto env = f.build();
    EXPECT_EQ(env.at(c.name), c.value);
    EXPECT_EQ(ServerController::signature(env) != base, c.signatureChanges);
  }
}

TEST(ServerEnvironment, TheIndexSwitchChangesTheSignatureAndThePageZoomDoesNot) {
  EnvFixture f;
  const std::string base = ServerController::signature(f.build());
  f.settings->pageZoom.set(1.5);
  // The zoom is no part of the server's environment, so changing it must leave the signature
  // equal.
  EXPECT_EQ(ServerController::signature(f.build()), base);
  f.settings->indexingEnabled.set(false);
  const auto env = f.build();
  EXPECT_EQ(env.at("VELDMARK_INDEX_ENABLED"), "false");
  EXPECT_NE(ServerController::signature(env), base);
}

// --- server.log ---

std::string linkOf(int fd) {
  // The error code overload does not throw: a descriptor without a link gives an empty string,
  // which fails the comparison in the test.
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// The leading newline puts the banner on a line of its own even when the log before it ended in
// the middle of a line.
const std::string kBanner =
    "\n=== Quillmere app 2.0.0 (0) starting server at 2026-12-15T08:13:32Z ===\n";

std::chrono::system_clock::time_point bannerTime() {
  // 2026-12-15T08:13:32.750Z: the fraction is not written.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797322412750));
}

TEST(ServerLog, ALogLargerThan8MiBRotatesAndTheNewOneStartsWithTheBanner) {
  EnvFixture f;
  f.paths.ensureDirectories();
  const fs::path log = f.paths.serverLog();
  qm::testing::write_file(log.string() + ".1", "oldest generation");
  // 9000000 bytes are above the limit of 8388608, so opening the log must rotate it.
  qm::testing::write_file(log, std::string(9000000, 'x'));
  const int fd = ServerLaunch::openLog(f.paths, bannerTime());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "server line\n", 12), 12);
  ::close(fd);
  // One older generation is kept: the full log takes the place of the previous .1 file.
  EXPECT_EQ(fs::file_size(log.string() + ".1"), 9000000u) << "replaced the older generation";
  EXPECT_EQ(qm::testing::read_file(log), kBanner + "server line\n");
  EXPECT_EQ(testing::fileMode(log), 0600u);
}

TEST(ServerLog, ALogOfExactly8MiBStaysAndGetsTheBannerAppended) {
  EnvFixture f;
  f.paths.ensureDirectories();
  const fs::path log = f.paths.serverLog();
  // 8 * 1024 * 1024 = 8388608. The log rotates only above this size, so a log of exactly the limit
  // still grows.
  qm::testing::write_file(log, std::string(8388608, 'x'));
  const int fd = ServerLaunch::openLog(f.paths, bannerTime());
  ::close(fd);
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  EXPECT_EQ(fs::file_size(log), 8388608u + kBanner.size());
  ServerLaunch::appendToLog(f.paths, "=== app: a line\n");
  const std::string all = qm::testing::read_file(log);
  EXPECT_EQ(all.substr(8388608), kBanner + "=== app: a line\n");
}

TEST(ServerLog, AFolderNamedLikeTheOlderGenerationIsKeptAndTheBannerAppended) {
  // Empty, since the fault was a removal that takes an empty folder too.
  EnvFixture f;
  f.paths.ensureDirectories();
  const fs::path log = f.paths.serverLog();
  // A file cannot be renamed onto a folder, so rotation has to give way here: the folder stays and
  // the log is continued past the limit.
  fs::create_directories(log.string() + ".1");
  qm::testing::write_file(log, std::string(9000000, 'x'));
  ::close(ServerLaunch::openLog(f.paths, bannerTime()));
  EXPECT_TRUE(fs::is_directory(log.string() + ".1"));
  EXPECT_EQ(fs::file_size(log), 9000000u + kBanner.size()) << "the log grows on";
}

TEST(ServerLog, AnUnopenableLogGivesTheNullDeviceAndAppendsNothing) {
  EnvFixture f;
  f.paths.ensureDirectories();
  fs::create_directories(f.paths.serverLog());  // a folder where the file belongs
  const int fd = ServerLaunch::openLog(f.paths, bannerTime());
  // The caller still gets a usable descriptor, so the server can start and write even when its log
  // cannot be opened.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(linkOf(fd), "/dev/null");
  ::close(fd);
  ServerLaunch::appendToLog(f.paths, "lost\n");
  // Appending must fail quietly and leave nothing inside the folder that sits in the log's place.
  EXPECT_TRUE(testing::listNames(f.paths.serverLog()).empty());
}

TEST(ServerLog, AppendingNeverCreatesTheLog) {
  EnvFixture f;
  f.paths.ensureDirectories();
  ServerLaunch::appendToLog(f.paths, "nothing to append to\n");
  // Creating the file is left to openLog; an append before the first server start is dropped.
  EXPECT_FALSE(fs::exists(f.paths.serverLog()));
}

}  // namespace
}  // namespace qm::desktop
