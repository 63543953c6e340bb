// The environment the server is given and its signature, which tells whether a
// running server was started with what the settings now ask for.
#include <gtest/gtest.h>

#include "core/settings/app_settings.h"
#include "core/runtime/executor.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_controller.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

using testing::Vars;

// The members are initialised in the order they are declared, and each needs those before it: the
// snapshot comes from the home, the hooks from the snapshot, and the paths from both. Moving one
// would pass an object that is not built yet.
struct EnvFixture {
  testing::HomeFixture home;
  EnvironmentSnapshot env;
  TestHooks hooks;
  Paths paths;
  std::unique_ptr<AppSettings> settings;
  // A ready-made answer, so no shell runs here. A test may change it before build().
  LoginShellEnvironment::Resolved loginShell{"/login/bin:/usr/bin", std::nullopt};

  explicit EnvFixture(const Vars& inherited = {})
      : env(home.env(inherited)),
        hooks(env),
        paths(env, hooks, "/opt/qm/bin/quillmere"),
        settings(std::make_unique<AppSettings>(paths, hooks, ManualExecutor::create())) {}
  // Computed anew from the current settings at each call, so a test changes a setting and builds
  // again. The fixed 4242 takes the place of the app's process id.
  ServerController::Environment build() {
    return ServerController::environment(env, loginShell, paths, *settings, 4242);
  }
};

TEST(ServerEnvironment, DefaultSettingsGiveTheTenSignatureLinesInOrder) {
  EnvFixture f;
  const auto env = f.build();
  const std::string support = (f.home.data / "quillmere").string();
  // The lines are sorted by name and joined by line feeds, with none after the last. Comparing the
  // whole text also shows that nothing else gets in.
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
  // The parent's process id has the prefix but is not among the lines above. It differs from one
  // app process to the next, so counting it would make every server left from an earlier run look
  // out of date.
  EXPECT_EQ(env.at("VELDMARK_PARENT_PID"), "4242");
  EXPECT_EQ(env.at("PATH"), "/login/bin:/usr/bin");
  // With no socket from the login shell or the inherited environment, the variable is left out
  // altogether and not set to an empty text.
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
  // The line feeds on both sides make this match a whole line, which works because this one is
  // neither first nor last.
  EXPECT_NE(ServerController::signature(env).find("\nVELDMARK_LOG=debug\n"), std::string::npos);
  // Both sides offer a socket here, and the login shell's replaces the inherited one.
  EXPECT_EQ(env.at("SSH_AUTH_SOCK"), "/login/agent");
  // No line feed is asked for in front, as this name sorts before VELDMARK_ARTIFACTS_DIR and so
  // opens the text.
  EXPECT_NE(ServerController::signature(env).find("VELDMARK_APP_DATA=/x\n"), std::string::npos)
      << "an inherited prefixed variable counts too";
}

TEST(ServerEnvironment, ExtraLinesOverrideEverythingAndOnlyPrefixedOnesChangeTheSignature) {
  EnvFixture f;
  // Taken before any extra line is set, as the value each case is compared with.
  const std::string base = ServerController::signature(f.build());
  struct Case {
    const char* extra;
    const char* name;
    const char* value;
    bool signatureChanges;
  };
  // Extra lines are applied last, so they replace even computed values such as the bind address,
  // and of two lines with the same name the later wins. PATH reaches the server but lacks the
  // prefix, so the signature stays the same. The parent's process id has the prefix and is still
  // left out.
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
    // set() replaces the whole text, so the lines of the case before are gone and each case
    // differs from `base` by its own lines only.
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
  // The zoom concerns only how the app shows pages. If it counted, changing it would make a
  // running server look as if it had been started with other settings.
  EXPECT_EQ(ServerController::signature(f.build()), base);
  f.settings->indexingEnabled.set(false);
  const auto env = f.build();
  // The variable stays present with the value "false" instead of being dropped, and that changed
  // line is what alters the signature.
  EXPECT_EQ(env.at("VELDMARK_INDEX_ENABLED"), "false");
  EXPECT_NE(ServerController::signature(env), base);
}

}  // namespace
}  // namespace qm::desktop
