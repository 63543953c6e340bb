// The supervisor's vocabulary: summaries, conditions, tags, failure texts, the
// tolerant health decoding, and what a probe outcome means.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/app_info.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_launch.h"
#include "core/supervisor/server_phase.h"
#include "core/supervisor/server_probe.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/supervisor_fakes.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = ServerPhase::Kind;

// Decodes a reply that the test expects to be valid. The expectation is not fatal, so after a
// failure the caller goes on with a default ServerHealth, and the printed JSON tells which reply
// was refused.
ServerHealth health(const std::string& json) {
  auto h = ServerHealth::decode(json);
  EXPECT_TRUE(h) << json;
  return h.value_or(ServerHealth{});
}

// The table pins the exact text and trace tag of each phase. One repo is singular and zero is
// plural, a reply without a count shows none, and the external phase leaves out the count even
// when the reply has one (repos 4 below).
TEST(ServerPhase, SummariesOfEveryPhase) {
  struct Case {
    ServerPhase phase;
    const char* summary;
    const char* tag;
  };
  const Case cases[] = {
      {ServerPhase::starting("Checking port 8788\u2026"), "Checking port 8788\u2026", "starting"},
      {ServerPhase::running(health(R"({"ok":true,"repos":1})")),
       "Running on localhost:8788 \u00b7 1 repo", "running"},
      {ServerPhase::running(health(R"({"ok":true,"repos":0})")),
       "Running on localhost:8788 \u00b7 0 repos", "running"},
      {ServerPhase::running(health(R"({"ok":true})")), "Running on localhost:8788", "running"},
      {ServerPhase::running(health(R"({"ok":true,"repos":12,"repos_unavailable":1})")),
       "Running on localhost:8788 \u00b7 12 repos \u00b7 1 repo unavailable", "running"},
      {ServerPhase::external(health(R"({"ok":true,"repos":4,"ready":false})")),
       "Using another Quillmere on localhost:8788 \u00b7 degraded: not answering database queries",
       "external"},
      {ServerPhase::conflict(std::nullopt), "Port 8788 is in use", "conflict"},
      {ServerPhase::conflict(health(R"({"ok":true})")), "Another Quillmere is already running",
       "conflict"},
      {ServerPhase::failed(ServerFailure::newerData()),
       "Stopped \u2014 a newer Quillmere upgraded the data", "failed:newer-data"},
      {ServerPhase::failed(ServerFailure::dataInUse()),
       "Stopped \u2014 another Quillmere is using the data", "failed:data-in-use"},
      {ServerPhase::failed(ServerFailure::damagedData()), "Stopped \u2014 the database is damaged",
       "failed:damaged-data"},
      {ServerPhase::failed(ServerFailure::other("x")), "Server stopped \u2014 see the log",
       "failed"},
      {ServerPhase::idle(), "Server stopped", "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // The port is handed in for the text, since a phase does not carry it.
    EXPECT_EQ(c.phase.summary(8788), c.summary);
    EXPECT_EQ(c.phase.tag(), c.tag);
  }
}

TEST(ServerPhase, ConditionsCountUnavailableReposAndNameTheFirstDegradedReason) {
  struct Case {
    const char* json;
    const char* condition;
  };
  // A count of 0 reads like an absent one. Empty reasons are skipped, so ["", "git is slow"] shows
  // the second. When no reason is left, "ready": false supplies the general text, while a ready
  // server shows nothing. The unavailable repos come before the reason.
  const Case cases[] = {
      {R"({"ok":true,"repos_unavailable":0})", ""},
      {R"({"ok":true})", ""},
      {R"({"ok":true,"repos_unavailable":1})", " \u00b7 1 repo unavailable"},
      {R"({"ok":true,"repos_unavailable":3})", " \u00b7 3 repos unavailable"},
      {R"({"ok":true,"degraded":["","git is slow"]})", " \u00b7 degraded: git is slow"},
      {R"({"ok":true,"degraded":["",""],"ready":false})",
       " \u00b7 degraded: not answering database queries"},
      {R"({"ok":true,"degraded":[""],"ready":true})", ""},
      {R"({"ok":true,"repos_unavailable":2,"degraded":["a"]})",
       " \u00b7 2 repos unavailable \u00b7 degraded: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A non-empty condition begins with its own separator, so it can be put straight after another
    // text, and an empty one leaves nothing dangling.
    EXPECT_EQ(serverCondition(health(c.json)), c.condition);
  }
}

TEST(ServerPhase, AReasonOf80CharactersIsShownWholeAndOneOf81IsCutTo79AndAnEllipsis) {
  // Characters as the user sees them: "e" with a combining acute accent is one.
  std::string e;
  // Each round adds three bytes, one for the letter and two for the accent, so 81 characters make
  // 243 bytes and 162 code points. Counting bytes or code points would cut far too early.
  for (int i = 0; i < 81; ++i) e += "e\u0301";
  // The first 80 characters are 240 bytes, and cutting at a multiple of three never separates a
  // letter from its accent.
  const std::string eighty = e.substr(0, 80 * 3);
  ServerHealth h;
  h.ok = true;
  h.degraded = std::vector<std::string>{eighty};
  EXPECT_EQ(serverCondition(h), " \u00b7 degraded: " + eighty);
  h.degraded = std::vector<std::string>{e};
  // 79 characters (237 bytes) and the ellipsis make 80 in all, so a shortened reason is no longer
  // than the longest whole one.
  EXPECT_EQ(serverCondition(h), " \u00b7 degraded: " + e.substr(0, 79 * 3) + "\u2026");
  EXPECT_EQ(characterCount("a\U0001F44D\U0001F3FDb"), 3u) << "an emoji with its skin tone is one";
}

// Only a JSON object with a boolean "ok" decodes at all. Any other member of the wrong type is
// dropped by itself, so one odd value does not cost the rest of the reply.
TEST(ServerPhase, DecodingIsTolerantOfEverythingButOk) {
  EXPECT_FALSE(ServerHealth::decode(R"({"ready":true})")) << "ok is required";
  EXPECT_FALSE(ServerHealth::decode(R"({"ok":"true"})")) << "ok must be a boolean";
  EXPECT_FALSE(ServerHealth::decode(R"([{"ok":true}])"));
  EXPECT_FALSE(ServerHealth::decode("not json"));
  EXPECT_FALSE(ServerHealth::decode(""));

  // The pid is 2^64 - 1, too large for a signed 64-bit number. It must come out absent and not
  // wrap around to -1.
  const auto h =
      health(R"({"ok":true,"ready":"yes","repos":"3","pid":18446744073709551615,"runtime":7,)"
             R"("degraded":["a",1],"repos_unavailable":null,"oldest_command_secs":"9",)"
             R"("version":"2.0.0","unknown":{"x":1}})");
  EXPECT_FALSE(h.ready) << "a text where a boolean belongs leaves it absent";
  EXPECT_FALSE(h.degradedReason()) << "and counts as ready";
  EXPECT_FALSE(h.repos);
  EXPECT_FALSE(h.pid) << "beyond 64 bits";
  EXPECT_FALSE(h.runtime);
  EXPECT_FALSE(h.degraded) << "one element of another type spoils the list";
  EXPECT_FALSE(h.reposUnavailable);
  EXPECT_FALSE(h.oldestCommandSecs);
  // The one well-formed optional member survives among the spoiled ones.
  EXPECT_EQ(h.version, "2.0.0");

  // The well-formed counterpart: these comparisons are between an optional and a value, so an
  // absent member would fail them.
  const auto full = health(
      R"({"ok":true,"ready":false,"repos":3,"pid":-5,"runtime":"native","degraded":[],)"
      R"("repos_unavailable":1,"oldest_command_secs":200,"code_root":"/c","started_at":"t"})");
  EXPECT_EQ(full.ready, false);
  EXPECT_EQ(full.repos, 3);
  // Decoding does not judge the range of a pid; a negative one is kept as sent.
  EXPECT_EQ(full.pid, -5);
  EXPECT_EQ(full.runtime, "native");
  // An empty list is present and empty, which differs from the absent list above.
  EXPECT_EQ(full.degraded, std::vector<std::string>{});
  EXPECT_EQ(full.oldestCommandSecs, 200.0) << "a whole number is a real number too";
  EXPECT_EQ(full.codeRoot, "/c");
}

// The phase kind, the whole reply and the failure text all take part in the comparison. The
// supervisor tests lean on this when they compare complete phases.
TEST(ServerPhase, EqualityIsMemberByMember) {
  EXPECT_EQ(ServerPhase::conflict(std::nullopt), ServerPhase::conflict(std::nullopt));
  EXPECT_NE(ServerPhase::conflict(std::nullopt), ServerPhase::conflict(health(R"({"ok":true})")));
  EXPECT_NE(ServerPhase::running(health(R"({"ok":true,"repos":1})")),
            ServerPhase::running(health(R"({"ok":true,"repos":2})")));
  // The order of the keys in the JSON does not matter, since the decoded replies are compared.
  EXPECT_EQ(ServerPhase::running(health(R"({"ok":true,"repos":1})")),
            ServerPhase::running(health(R"({"repos":1,"ok":true})")));
  EXPECT_NE(ServerPhase::running(health(R"({"ok":true})")),
            ServerPhase::external(health(R"({"ok":true})")));
  EXPECT_EQ(ServerFailure::other("a"), ServerFailure::other("a"));
  EXPECT_NE(ServerFailure::other("a"), ServerFailure::other("b"));
}

// The context carries the two parts of the texts that vary, the folder and the closing advice, so
// the failure itself needs no paths.
TEST(ServerPhase, FailureTextsNameTheDataFolderUnderTheHomeFolderAsTilde) {
  testing::HomeFixture home;
  const auto env = home.env();
  const TestHooks hooks(env);
  const Paths paths(env, hooks, "/opt/qm/bin/quillmere");
  // The fixture puts its data folder outside the home folder, so this path stays as it is.
  const ServerFailure::Context context{paths.abbreviated(paths.database().parent_path()),
                                       "Quit this copy and open the installed Quillmere."};
  EXPECT_EQ(context.dataFolder, (home.data / "quillmere").string())
      << "the data folder is not under the home folder here";
  const ServerFailure::Context underHome{
      paths.abbreviated(home.home / ".local/share/quillmere"),
      "Quit this copy and open the newest version of Quillmere."};
  EXPECT_EQ(underHome.dataFolder, "~/.local/share/quillmere");
  EXPECT_EQ(paths.abbreviated(home.home), "~");
  EXPECT_EQ(paths.abbreviated("/elsewhere/quillmere"), "/elsewhere/quillmere");
  // The home folder is only a prefix of this name and not a parent of it. The match must end at a
  // path separator, or "/homex/y" would turn into "~x/y" for a home of "/home".
  EXPECT_EQ(paths.abbreviated(home.home.string() + "x/y"), home.home.string() + "x/y");

  // The version comes from AppInfo, so the expected text follows a version change. The advice of
  // the context stands alone after a blank line.
  EXPECT_EQ(ServerFailure::newerData().message(underHome),
            "A newer version of Quillmere has upgraded the data in ~/.local/share/quillmere, and "
            "this copy (version " +
                std::string(AppInfo::version) +
                ") cannot use it. It has left the data as it was.\n\nQuit this copy and open the "
                "newest version of Quillmere.");
  EXPECT_EQ(ServerFailure::dataInUse().message(underHome),
            "Another Quillmere server is already using the data in ~/.local/share/quillmere, and "
            "two cannot share it. Quit the other one \u2014 another copy of the Quillmere app, or "
            "a server started from a terminal \u2014 then try again.");
  EXPECT_EQ(ServerFailure::damagedData().message(underHome),
            "The database in ~/.local/share/quillmere failed its integrity check, so the server "
            "did not start. Quillmere can put the newest backup in its place; the damaged file is "
            "kept beside it.");
  // A failure with its own text ignores the context.
  EXPECT_EQ(ServerFailure::other("whole text").message(underHome), "whole text");
}

// The advice to open the installed copy makes sense only if the running program is a different
// one. Two spellings of the same file must count as equal, so the installed program and a link to
// it really exist here.
TEST(ServerPhase, TheNewerDataAdviceSendsTheUserToTheInstalledCopyWhenThisIsAnother) {
  qm::testing::TempDir dir;
  fs::create_directories(dir / "prefix/bin");
  const std::string installed = (dir / "prefix/bin/quillmere").string();
  testing::writeScript(installed, "#!/bin/sh\n");
  fs::create_symlink(installed, dir / "link");
  const std::string other = "Quit this copy and open the installed Quillmere.";
  const std::string newest = "Quit this copy and open the newest version of Quillmere.";
  EXPECT_EQ(newerDataAdvice("/work/build/app/bin/quillmere", installed, true), other);
  // The paths differ as in the line above, but with the last argument false the advice falls back
  // to the newest version.
  EXPECT_EQ(newerDataAdvice("/work/build/app/bin/quillmere", installed, false), newest);
  EXPECT_EQ(newerDataAdvice(installed, installed, true), newest);
  EXPECT_EQ(newerDataAdvice((dir / "prefix/bin/../bin/quillmere").string(), installed, true),
            newest)
      << "compared as standardised paths";
  // The link has another name but leads to the installed program, so links are followed before
  // comparing.
  EXPECT_EQ(newerDataAdvice((dir / "link").string(), installed, true), newest);
}

// The port counts as free only when the connection was closed or refused. A timeout means that
// something may hold the port, so it is "other". A reply counts as ours only with status 200 and
// "ok" true; the same body with 503 does not.
TEST(ServerPhase, WhatAProbeOutcomeMeans) {
  using P = ServerProbe::Found::Kind;
  struct Case {
    HttpOutcome outcome;
    P kind;
  };
  const Case cases[] = {
      {HttpOutcome::reply(200, R"({"ok":true,"pid":9})"), P::veldmark},
      {HttpOutcome::reply(200, R"({"ok":false})"), P::other},
      {HttpOutcome::reply(200, "<html>"), P::other},
      {HttpOutcome::reply(503, R"({"ok":true})"), P::other},
      {HttpOutcome::reply(404, ""), P::other},
      {HttpOutcome::closed("refused"), P::free},
      {HttpOutcome::failed("timed out"), P::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.body + c.outcome.error);
    const auto p = ServerProbe::classify(c.outcome);
    EXPECT_EQ(p.kind, c.kind);
    // The reply is kept for our own server alone: a body with "ok" false decodes but is not passed
    // on.
    EXPECT_EQ(p.health.has_value(), c.kind == P::veldmark);
  }
}

TEST(ServerPhase, ABindAddressBeyondLoopbackIsOneThatOthersCanReach) {
  struct Case {
    const char* bind;
    bool beyond;
  };
  const Case cases[] = {
      {"127.0.0.1:8788", false}, {"127.1.2.3:1", false},
      {"[::1]:8788", false},     {"[::ffff:127.0.0.1]:1", false},
      {"0.0.0.0:9000", true},    {"192.168.1.2:80", true},
      {"[::]:8788", true},       {"[2001:db8::1]:80", true},
      {"localhost:8788", false}, {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    EXPECT_EQ(ServerLaunch::bindsBeyondLoopback(c.bind), c.beyond);
  }
}

}  // namespace
}  // namespace qm::desktop
