// The report script: its parser on a table of texts, and the runner over the
// real report model with fakes for the window, the pictures and the menu.
#include <gtest/gtest.h>

#include "core/report/report_problem.h"
#include "core/report/report_script.h"
#include "tests/core/support/report_fakes.h"

namespace qm::desktop {
namespace {

using testing::ReportRig;
using Commands = std::vector<ScriptCommand>;

// A semicolon ends a command and the first colon after its name starts the argument, so "note::a"
// keeps ":a". Leading colons are skipped, which is why "::note:x" still yields a note, and a piece
// with no name yields nothing. Spaces, line ends and letter case stay as written.
TEST(ReportScriptParser, SplitsCommandsAndArgumentsAsWritten) {
  const struct {
    const char* text;
    Commands commands;
  } cases[] = {
      {"", {}},
      {";;", {}},
      {"::", {}},
      {"open", {{"open", ""}}},
      {" open;Open", {{" open", ""}, {"Open", ""}}},
      {"note:a:b", {{"note", "a:b"}}},
      {"note", {{"note", ""}}},
      {"note:", {{"note", ""}}},
      {"note::a", {{"note", ":a"}}},
      {"::note:x", {{"note", "x"}}},
      {";open;;send;", {{"open", ""}, {"send", ""}}},
      {"email: me@example.com \n", {{"email", " me@example.com \n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseReportScript(c.text), c.commands) << c.text;
  // Backslash plus n in the script becomes a real line break; a doubled backslash stays two
  // characters.
  EXPECT_EQ(scriptNote("It broke\\nbadly\\\\x"), "It broke\nbadly\\\\x");
}

// The port lambdas capture this object, and lines and calls pile up over its lifetime, so each
// script gets a fresh ScriptRun.
struct ScriptRun {
  ReportRig rig;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
  bool helpHasReport = true;

  std::vector<std::string> run(std::string_view script) {
    ReportScriptPorts ports;
    ports.report = &rig.r();
    // Preparing the rig's real report here lets the commands that follow work on a live draft,
    // while calls records that the port was reached.
    ports.open = [this]() -> Task<void> {
      calls.push_back("open");
      co_await rig.r().prepare(nullptr);
    };
    ports.snapshot = [this](std::string name) -> Task<void> {
      calls.push_back("snapshot " + name);
      co_return;
    };
    ports.helpMenuHasReport = [this] { return helpHasReport; };
    ports.trace = [this](std::string_view category, std::string_view message) {
      EXPECT_EQ(category, "report-step");
      lines.emplace_back(message);
    };
    ports.workingFolder = rig.dir.path();
    rig.run(runReportScript(parseReportScript(script), std::move(ports)));
    return lines;
  }
};

TEST(ReportScriptRunner, WritesAStepLineAfterEachKnownCommandAndDoneAtTheEnd) {
  ScriptRun s;
  // The eight-byte PNG signature plus one more byte.
  qm::testing::write_file(s.rig.dir / "shot.png", std::string("\x89PNG\r\n\x1a\nx", 9));
  // " open", "Open", "::" and "bogus" match no known command and leave no line. Removal counts
  // from 1: 0, 9 and x keep the one image, and "+1" parses as 1 and takes it away. A missing image
  // file still gets its line, with the count unchanged.
  const auto lines = s.run(
      "open;note:It broke\\nbadly;email: me@example.com ;log:off;image:shot.png;"
      "image:missing.png; open;Open;remove:0;remove:9;remove:x;remove:+1;snapshot:x;menu;"
      "::;bogus:1");
  // The note counts 14: 8 for "It broke", 1 for the line break, 5 for "badly".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "open images=0 note=0 editing",
                       "note images=0 note=14 editing",
                       "email images=0 note=14 editing",
                       "log images=0 note=14 editing",
                       "image images=1 note=14 editing",
                       "image images=1 note=14 editing",
                       "remove images=1 note=14 editing",
                       "remove images=1 note=14 editing",
                       "remove images=1 note=14 editing",
                       "remove images=0 note=14 editing",
                       "snapshot images=0 note=14 editing",
                       "menu has Report a Problem\u2026",
                       "done",
                   }));
  // One open shows that the misspelt variants never reached the port; the runner puts "report-"
  // before the snapshot name.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"open", "snapshot report-x"}));
  EXPECT_EQ(s.rig.r().email(), " me@example.com ");
  EXPECT_TRUE(s.rig.r().includeLog()) << "log turns the log on whatever its argument";
  EXPECT_EQ(s.rig.r().note(), "It broke\nbadly");
}

// The ports are built by hand so that the test can stop halfway, while the upload is still
// unanswered.
TEST(ReportScriptRunner, WaitsForTheSendToEndAndCountsCharactersNotBytes) {
  ScriptRun s;
  s.helpHasReport = false;
  ReportScriptPorts ports;
  std::vector<std::string> lines;
  ports.report = &s.rig.r();
  ports.trace = [&](std::string_view, std::string_view m) { lines.emplace_back(m); };
  ports.helpMenuHasReport = [] { return false; };
  // Six characters: c, a, f, e with its combining accent, the space, and the thumb with its skin
  // tone.
  auto task = spawn(s.rig.executor,
                    runReportScript(parseReportScript("note:cafe\u0301 \U0001F44D\U0001F3FD;send;menu"), ports));
  s.rig.executor->runReady();
  // The send has started, but its line and the menu command wait for the answer.
  EXPECT_EQ(lines, std::vector<std::string>{"note images=0 note=6 editing"});
  ASSERT_EQ(s.rig.uploader.pending.size(), 1u);
  s.rig.uploader.answer({201, R"({"id":"R-1"})", ""});
  s.rig.executor->runReady();
  EXPECT_EQ(lines, (std::vector<std::string>{"note images=0 note=6 editing",
                                             "send images=0 note=6 sent R-1",
                                             "menu lacks Report a Problem\u2026", "done"}));
}

// " open" counts as empty because its leading space makes it an unknown name.
TEST(ReportScriptRunner, AnEmptyScriptWritesOnlyDone) {
  for (const char* text : {"", ";", ";;", " open"}) {
    ScriptRun s;
    EXPECT_EQ(s.run(text), std::vector<std::string>{"done"}) << text;
    EXPECT_TRUE(s.calls.empty());
  }
}

}  // namespace
}  // namespace qm::desktop
