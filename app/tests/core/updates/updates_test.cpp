// The update checker headless: the launch decision as a table, real feed
// files read through the file reader with the trace file on, a scripted feed
// on the virtual clock for the daily schedule, and a scripted user for the
// dialogs of a check the person asked for.
#include "core/updates/updates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/platform/desktop.h"
#include "core/settings/settings_store.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/fake_ui.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeUi;

TEST(UpdateDecision, StartsOnlyWithAKeyAndAFeedAndChecksAtOnceOnlyForAnIsolatedOverride) {
  struct Case {
    std::string name;
    std::string key, feed;
    bool isolated;
    std::optional<std::string> override;
    UpdateDecision decision;
  };
  // An empty decision {} means no checker. The key is trimmed and needed in each case. An isolated
  // run takes its feed from the override alone, so the built-in feed does not help it, and an
  // override that is set but empty still counts. An ordinary run ignores the override and uses the
  // trimmed built-in feed.
  const Case cases[] = {
      {"complete build", "k", "https://f/", false, std::nullopt, {true, false, "https://f/"}},
      {"no key", "", "https://f/", false, std::nullopt, {}},
      {"a key of spaces, even with an override", "  \t ", "https://f/", true, "file:/x", {}},
      {"no feed", "k", "", false, std::nullopt, {}},
      {"no feed, isolated override", "k", "", true, "file:/x", {true, true, "file:/x"}},
      {"override without isolation",
       "k",
       "https://f/",
       false,
       "file:/x",
       {true, false, "https://f/"}},
      {"no feed, override without isolation", "k", "", false, "file:/x", {}},
      {"isolated without override", "k", "https://f/", true, std::nullopt, {}},
      {"isolated with override", "k", "https://f/", true, "file:/x", {true, true, "file:/x"}},
      {"empty override counts", "k", "https://f/", true, "", {true, true, ""}},
      {"blanks around the entries",
       " k ",
       " https://f/\t",
       false,
       std::nullopt,
       {true, false, "https://f/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decideUpdates(c.key, c.feed, c.isolated, c.override), c.decision);
  }
}

TEST(UpdateDecision, OnlyHttpsFeedsOutsideIsolatedRuns) {
  // No value means the feed is accepted; a value is a refusal.
  EXPECT_EQ(refuseFeed("https://quillmere.org/update.json", false), std::nullopt);
  EXPECT_NE(refuseFeed("http://quillmere.org/update.json", false), std::nullopt);
  EXPECT_NE(refuseFeed("file:/tmp/feed.json", false), std::nullopt);
  EXPECT_NE(refuseFeed("http://127.0.0.1:8000/feed", false), std::nullopt);
  EXPECT_EQ(refuseFeed("file:/tmp/feed.json", true), std::nullopt);
  EXPECT_EQ(refuseFeed("http://127.0.0.1:8000/feed", true), std::nullopt);
  EXPECT_EQ(refuseFeed("http://localhost/feed", true), std::nullopt);
  // This host merely begins with the loopback address, so comparing a prefix instead of the whole
  // host would let it through.
  EXPECT_NE(refuseFeed("http://127.0.0.1.example.org/feed", true), std::nullopt);
  EXPECT_NE(refuseFeed("http://example.org/feed", true), std::nullopt);
  EXPECT_NE(refuseFeed("", true), std::nullopt);
}

// An isolated run with the trace on; an override of kOwnFeed names its feed file.
const std::string kOwnFeed = "<feed file>";

// Runs a real Updates over a temporary folder. `updates` is declared last and so destroyed first,
// because it holds plain pointers to the hooks, store, reader and UI above it. The hooks and the
// store are optional only so that the constructor body can fill them once the variables are known.
struct FeedRig {
  qm::testing::TempDir dir;
  fs::path feed = dir / "feed.json";
  std::shared_ptr<ManualExecutor> exec = ManualExecutor::create();
  std::optional<TestHooks> hooks;
  std::optional<SettingsStore> store;
  FileFeedReader reader{exec};
  FakeUi ui;
  std::vector<std::string> notes;
  std::unique_ptr<Updates> updates;

  explicit FeedRig(const std::optional<std::string>& override, bool isolated = true,
                   std::string key = "key") {
    testing::Vars vars;
    if (isolated) {
      vars["VELDMARK_APP_DATA"] = (dir / "run").string();
      vars["VELDMARK_APP_TRACE"] = "1";
    }
    if (override) {
      // The caller cannot know the temporary path before the rig exists, so it passes the marker
      // and the real file address is put in here.
      vars["VELDMARK_APP_FEED_URL"] = *override == kOwnFeed ? "file://" + feed.string() : *override;
    }
    hooks.emplace(testing::snapshot(vars));
    fs::create_directories(dir / "run");
    store.emplace(dir / "prefs", "test");
    Updates::Setup s;
    s.executor = exec;
    s.hooks = &*hooks;
    s.store = &*store;
    s.reader = &reader;
    s.ui = &ui;
    s.notify = [this](const std::string& text, const std::optional<std::string>& url) {
      // A notification without a page is kept with "-" in its place, so the two kinds stay apart
      // in `notes`.
      notes.push_back(text + " " + url.value_or("-"));
    };
    s.key = std::move(key);
    // With no built-in feed, the override is the only address a check can use.
    s.feed = "";
    // The running build that the records are compared with: 210 is newer, 200 equal.
    s.build = "200";
    updates = std::make_unique<Updates>(std::move(s));
  }
  std::vector<std::string> traced() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "run/supervisor-trace.log");
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("\tupdate\t");
      // Skips the 8 characters of "\tupdate\t", so "5\tupdate\tnone" gives "none". A trace file
      // that was not written gives an empty list.
      if (at != std::string::npos) out.push_back(line.substr(at + 8));
    }
    return out;
  }
};

// The temporary stream closes at the end of the statement, so the text is on disk before a check
// reads it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Updates, ALaunchWithAFeedFileTracesWhatTheRecordSays) {
  struct Case {
    std::string name;
    std::optional<std::string> record;  // nothing: no file
    std::string trace;
  };
  // Each `trace` is a prefix of the expected line. Builds compare as numbers: "1000" beats "200"
  // although it sorts before it as text, and "0199" is older despite its extra digit. The build
  // must be a string of digits, so an unquoted 210 is an error, and a page may be absent but not
  // plain http.
  const Case cases[] = {
      {"newer", R"({"version":"2.1.0","build":"210","url":"https://quillmere.org/2.1.0"})",
       "found 2.1.0 build 210"},
      {"newer without page", R"({"version":"2.1.0","build":"210"})", "found 2.1.0 build 210"},
      {"longer number", R"({"version":"9.0","build":"1000"})", "found 9.0 build 1000"},
      {"equal", R"({"version":"2.0.0","build":"200"})", "none"},
      {"older", R"({"version":"1.9.0","build":"0199"})", "none"},
      {"missing file", std::nullopt, "error "},
      {"bad JSON", R"({"version":"2.1.0",)", "error The update record is not a JSON object."},
      {"non-digit build", R"({"version":"2.1.0","build":"21a"})",
       "error The update record's build is not a number."},
      {"numeric build", R"({"version":"2.1.0","build":210})",
       "error The update record's build is not a number."},
      {"plain-http page", R"({"version":"2.1.0","build":"210","url":"http://x/"})",
       "error The update record's page is not an https address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedRig run(kOwnFeed);
    if (c.record) write(run.feed, *c.record);
    run.updates->start();
    // Asked before the executor runs, so the controller has to exist as soon as start returns,
    // whatever the check finds later.
    EXPECT_TRUE(run.updates->hasController());
    run.exec->runReady();
    const auto lines = run.traced();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.trace)) << lines[0];
    // The system's own wording for a missing file has to reach the trace, after the "error "
    // matched above.
    if (!c.record) {
      EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos);
    }
    EXPECT_TRUE(run.ui.shown.empty()) << "a silent check shows no dialog";
  }
}

TEST(Updates, ASilentFindNotifiesWithItsPage) {
  FeedRig rig(kOwnFeed);
  write(rig.feed, R"({"version":"2.1.0","build":"210","url":"https://quillmere.org/2.1.0"})");
  rig.updates->start();
  rig.exec->runReady();
  EXPECT_EQ(rig.notes,
            std::vector<std::string>{"Quillmere 2.1.0 is available. https://quillmere.org/2.1.0"});
}

TEST(Updates, AnEmptyOverrideStartsTheCheckerAndItsCheckFails) {
  // The variable is set but empty, which differs from no override at all: the checker starts, and
  // the missing address surfaces as a failed check.
  FeedRig rig("");
  rig.updates->start();
  EXPECT_TRUE(rig.updates->hasController());
  rig.exec->runReady();
  EXPECT_EQ(rig.traced(), std::vector<std::string>{"error No update feed address is set."});
}

TEST(Updates, WithoutAControllerNothingIsCheckedOrTraced) {
  struct Case {
    std::string name;
    std::optional<std::string> override;
    bool isolated;
    std::string key;
  };
  const Case cases[] = {{"isolated without override", std::nullopt, true, "key"},
                        {"no key", "file:/x", true, ""},
                        {"no feed, override without isolation", "file:/x", false, "key"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedRig rig(c.override, c.isolated, c.key);
    rig.updates->start();
    EXPECT_FALSE(rig.updates->hasController());
    rig.updates->checkForUpdates();
    // Three days of virtual time, enough for a daily schedule to show itself if one had been set
    // up.
    rig.exec->advance(72h);
    EXPECT_TRUE(rig.traced().empty());
    EXPECT_TRUE(rig.ui.shown.empty());
    // The asked-for check must not even leave a time behind, or a later launch would think a check
    // had been made.
    EXPECT_FALSE(rig.store->number("lastUpdateCheck"));
  }
}

// A feed that answers when the test says, counting its reads.
class ScriptedFeed final : public FeedReader {
 public:
  void read(const std::string& url, std::function<void(Result)> done) override {
    urls.push_back(url);
    pending.push_back(std::move(done));
  }
  void answer(const std::string& body) {
    // Taken off the list before it is called, since the callback may start another read and grow
    // `pending`. Needs at least one waiting read; the oldest is answered first.
    auto fn = std::move(pending.front());
    pending.erase(pending.begin());
    fn({body, {}});
  }
  std::vector<std::string> urls;
  std::vector<std::function<void(Result)>> pending;
};

// An ordinary run with a complete build: automatic checks only.
struct ScheduleRig {
  qm::testing::TempDir dir;
  std::shared_ptr<ManualExecutor> exec = ManualExecutor::create();
  // An override without isolation, present so that the schedule test can show it is ignored.
  TestHooks hooks{testing::snapshot({{"VELDMARK_APP_FEED_URL", "file:/ignored"}})};
  SettingsStore store{dir / "prefs", "test"};
  ScriptedFeed feed;
  FakeUi ui;
  RecordingDesktop desktop{hooks};
  std::unique_ptr<Updates> updates;

  ScheduleRig() {
    // A fixed wall clock keeps the stored time of the last check independent of the real date.
    exec->pinWallClock(std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  }
  // May be called again on the same rig: the new Updates shares the store, clock and feed with the
  // one it replaces, so only what was stored carries over.
  void make() {
    Updates::Setup s;
    s.executor = exec;
    s.hooks = &hooks;
    s.store = &store;
    s.reader = &feed;
    s.ui = &ui;
    s.desktop = &desktop;
    s.key = "key";
    s.feed = "https://quillmere.org/update.json";
    s.build = "200";
    updates = std::make_unique<Updates>(std::move(s));
  }
  // Answers every read so far with "no newer version".
  void answerAll() {
    while (!feed.pending.empty()) feed.answer(R"({"version":"2.0.0","build":"200"})");
    exec->runReady();
  }
};

TEST(Updates, AutomaticChecksRunAtLaunchWhenDueThenOnceADayAndNeverWhenOff) {
  ScheduleRig on;
  on.make();
  on.updates->start();
  on.exec->runReady();
  ASSERT_EQ(on.feed.urls.size(), 1u) << "the override is ignored without isolation";
  EXPECT_EQ(on.feed.urls[0], "https://quillmere.org/update.json");
  on.answerAll();
  // One hour short of a day adds nothing; the next hour completes the 24 and brings the second
  // read.
  on.exec->advance(23h);
  EXPECT_EQ(on.feed.urls.size(), 1u);
  on.exec->advance(1h);
  EXPECT_EQ(on.feed.urls.size(), 2u);
  on.answerAll();
  for (int day = 0; day < 2; ++day) {
    on.exec->advance(24h);
    // Each day's read has to be answered, because an unanswered one holds back the next. Two days
    // on top of two reads make four.
    on.answerAll();
  }
  EXPECT_EQ(on.feed.urls.size(), 4u);
  // A check still waiting for its feed when the next is due is not doubled.
  on.exec->advance(48h);
  // Two intervals pass, but the first read is still waiting when the second falls due: 4 + 1 = 5.
  EXPECT_EQ(on.feed.urls.size(), 5u);
  EXPECT_TRUE(on.ui.shown.empty());

  // A launch soon after the last check waits for the rest of the day.
  ScheduleRig soon;
  // The last check is put 3600 s in the past, which leaves 23 of the 24 hours: nothing after 22 h,
  // one read an hour later.
  soon.store.set(
      "lastUpdateCheck",
      std::chrono::duration<double>(soon.exec->wallNow().time_since_epoch()).count() - 3600.0);
  soon.make();
  soon.updates->start();
  soon.exec->advance(22h);
  EXPECT_EQ(soon.feed.urls.size(), 0u);
  soon.exec->advance(1h);
  EXPECT_EQ(soon.feed.urls.size(), 1u);

  ScheduleRig off;
  off.make();
  // Switched off before start, so that not even the launch check goes out.
  off.updates->setAutomaticChecks(false);
  off.updates->start();
  off.exec->advance(72h);
  EXPECT_EQ(off.feed.urls.size(), 0u);
  EXPECT_EQ(off.store.boolean("automaticallyCheckForUpdates"), false);
  // Another window's toggle reads the flag from the store.
  off.make();
  // This is a fresh Updates, so the false can only have come from the store.
  EXPECT_FALSE(off.updates->automaticChecks());
  off.updates->start();
  off.updates->setAutomaticChecks(true);
  EXPECT_TRUE(off.updates->automaticChecks());
  // The executor has not run since the switch, so the read must go out from within
  // setAutomaticChecks itself.
  EXPECT_EQ(off.feed.urls.size(), 1u) << "switched on with no check yet: one now";
}

TEST(Updates, ACheckThePersonAskedForAlwaysAnswersAndJoinsOneAlreadyRunning) {
  ScheduleRig rig;
  rig.make();
  // With automatic checks off, each read in the loop below comes from checkForUpdates alone.
  rig.updates->setAutomaticChecks(false);
  rig.updates->start();

  struct Case {
    std::string record;
    std::string message, informative;
  };
  // The last record has a newer build but no version, and must be reported as a failure rather
  // than as a find. The headline stays general and the reason goes into the informative text.
  const Case cases[] = {
      {R"({"version":"2.1.0","build":"210","url":"https://quillmere.org/2.1.0"})",
       "Quillmere 2.1.0 is available.", ""},
      {R"({"version":"2.0.0","build":"200"})", "Quillmere is up to date.", ""},
      {R"({"build":"300"})", "The update check failed.", "The update record names no version."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    rig.ui.shown.clear();
    // Picks the first button of the dialog, which for a found version opens its page.
    rig.ui.answers = {0};
    rig.updates->checkForUpdates();
    ASSERT_EQ(rig.feed.pending.size(), 1u);
    rig.feed.answer(c.record);
    ASSERT_EQ(rig.ui.shown.size(), 1u);
    EXPECT_EQ(rig.ui.shown[0].alert.message, c.message);
    EXPECT_EQ(rig.ui.shown[0].alert.informative, c.informative);
  }
  // One call after three dialogs: the up-to-date and failure dialogs got the same answer and
  // opened nothing.
  EXPECT_EQ(rig.desktop.calls(), std::vector<std::string>{"open-url https://quillmere.org/2.1.0"})
      << "the found version's page, opened from its dialog";

  // A silent check is running; the person's request waits for its result.
  rig.ui.shown.clear();
  rig.updates->setAutomaticChecks(true);
  // A whole interval after the last check makes the silent one due, and it is left unanswered so
  // that the request below meets it halfway.
  rig.exec->advance(Updates::kInterval);
  ASSERT_EQ(rig.feed.pending.size(), 1u);
  rig.updates->checkForUpdates();
  EXPECT_EQ(rig.feed.pending.size(), 1u) << "one check at a time";
  rig.feed.answer(R"({"version":"2.0.0","build":"200"})");
  // A silent check that finds nothing shows no dialog by itself, so this one proves that the
  // request was attached to the running check.
  ASSERT_EQ(rig.ui.shown.size(), 1u);
  EXPECT_EQ(rig.ui.shown[0].alert.message, "Quillmere is up to date.");
}

}  // namespace
}  // namespace qm::desktop
