// Synthesised input in the running app through its automation endpoint, on the
// fixture front-end and the real server: what reaches the page, a modal panel
// that takes the keys, and a click that brings its window forward.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/wait.h"
#include "tests/main/app_run.h"
#include "tests/support/driver_client.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::eventually;
using testing::AppRun;
using testing::DriverClient;

// Gives each test an app of its own, with the fixture page loaded and a client connected, and ends
// it through the endpoint. The event log in the page therefore starts afresh with each test, and
// the helpers below may be used from the moment SetUp has passed.
class InputProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port "0" lets the system choose. GTK's built-in simple input method keeps typed keys from
    // passing through whatever input method the machine has set up.
    run.extra = {{"VELDMARK_APP_DRIVER_PORT", "0"}, {"GTK_IM_MODULE", "gtk-im-context-simple"}};
    app = run.start();
    const auto port = listeningPort(run);
    ASSERT_TRUE(port) << run.trace();
    const auto token = DriverClient::tokenOf(run.data);
    ASSERT_TRUE(token) << "no token file";
    client.emplace(*port, *token);
    ASSERT_TRUE(client->waitUntilReady()) << client->state().dump() << run.trace();
    // Ready does not yet mean that the fixture's elements exist, and the tests measure them
    // straight away.
    ASSERT_TRUE(eventually([&] { return eval("!!document.getElementById('text')") == true; }));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, and then there may
    // be no client yet.
    if (client) {
      EXPECT_EQ(client->op("quit"), json::parse(R"({"ok":true})"));
    }
    const auto status = testing::waitWithin(app, 30s);
    ASSERT_TRUE(status) << "the app did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  // Puts "return " in front, so js must be a single expression; statements have to be wrapped, as
  // in "(a = 0, true)" or a function called on the spot. A failed reply is recorded as a test
  // failure even inside a polling loop, where a later success does not take it back.
  json eval(const std::string& js) {
    const auto reply = client->op("eval", {{"js", "return " + js}});
    if (reply && reply->value("ok", false)) return (*reply)["value"];
    ADD_FAILURE() << js << " gave " << (reply ? reply->dump() : "no reply");
    return nullptr;
  }
  // The centre of an element of the page.
  json centre(const std::string& id) {
    // In the page's viewport coordinates, which the "mouse" operation takes. An element at left 10
    // with width 100 gives x = 60.
    return eval(
        "(() => { const r = document.getElementById('" + id +
        "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  }
  // The page's recorded events of one type, oldest first. They travel as one JSON string and are
  // parsed here; if the script fails the result is null, whose size is 0.
  json seen(const std::string& type) {
    const json text =
        eval("JSON.stringify(window.fixtureInput.filter(e => e.type === '" + type + "'))");
    return text.is_string() ? json::parse(text.get<std::string>()) : json();
  }

  AppRun run;
  pid_t app = 0;
  std::optional<DriverClient> client;
};

TEST_F(InputProcess, TypedTextAndKeysReachThePageAndAModalPanelTakesEscape) {
  const json text = centre("text");
  ASSERT_EQ(client->op("mouse", {{"x", text[0]}, {"y", text[1]}})->value("ok", false), true);
  // Keys go to whatever has the focus, so typing must wait until the click has taken effect.
  ASSERT_TRUE(eventually([&] { return eval("document.activeElement.id") == "text"; }));
  // Empties the log in place, so that the indexes below count from the first typed key.
  eval("(window.fixtureInput.length = 0, true)");
  EXPECT_EQ(client->op("type", {{"text", "a\xC3\xA9\xF0\x9F\x98\x80"}}),
            json::parse(R"({"ok":true})"));
  ASSERT_TRUE(eventually([&] {
    return eval("document.getElementById('text').value") == "a\xC3\xA9\xF0\x9F\x98\x80";
  }));
  // One keydown for each character: the text is 7 bytes in UTF-8 and 4 units in the page's
  // strings, but only 3 characters.
  EXPECT_EQ(seen("keydown").size(), 3u);
  EXPECT_EQ(client->op("key", {{"key", "Enter"}})->value("ok", false), true);
  EXPECT_EQ(client->op("key", {{"key", "Backspace"}})->value("ok", false), true);
  // Enter adds nothing to the value and Backspace removes the whole emoji, not half of its pair of
  // units.
  ASSERT_TRUE(
      eventually([&] { return eval("document.getElementById('text').value") == "a\xC3\xA9"; }));
  // Entries 0 to 2 belong to the typed text, so Enter is entry 3.
  EXPECT_EQ(seen("keydown")[3]["key"], "Enter");

  // The page's confirm shows a modal panel; Escape goes to it and dismisses it.
  const json confirm = centre("trigger-confirm");
  ASSERT_EQ(client->op("mouse", {{"x", confirm[0]}, {"y", confirm[1]}})->value("ok", false), true);
  ASSERT_TRUE(eventually([&] { return client->state()["modal"].is_string(); }))
      << client->state().dump();
  EXPECT_EQ(client->op("key", {{"key", "Escape"}}), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(eventually([&] { return client->state()["modal"].is_null(); }))
      << client->state().dump();
  // confirm() returns false when dismissed, and the page writes that result into "answer".
  EXPECT_TRUE(
      eventually([&] { return eval("document.getElementById('answer').textContent") == "false"; }));
}

TEST_F(InputProcess, SeparateClickRequestsAreSeparateClicks) {
  const json where = centre("where");
  eval("(window.fixtureInput.length = 0, true)");
  const json at = {{"x", where[0]}, {"y", where[1]}};
  ASSERT_EQ(client->op("mouse", at)->value("ok", false), true);
  ASSERT_EQ(client->op("mouse", at)->value("ok", false), true);
  ASSERT_TRUE(eventually([&] { return seen("click").size() == 2; }));
  // "detail" is the click's number within a multiple click. Two requests in quick succession at
  // the same spot must both report 1, with no dblclick.
  EXPECT_EQ(seen("click")[0]["detail"], 1);
  EXPECT_EQ(seen("click")[1]["detail"], 1);
  EXPECT_TRUE(seen("dblclick").empty());
  json request = at;
  request["count"] = 2;
  ASSERT_EQ(client->op("mouse", request)->value("ok", false), true);
  ASSERT_TRUE(eventually([&] { return seen("click").size() == 4; }));
  // The log was not cleared, so the request with count 2 adds entries 2 and 3, numbered 1 and 2,
  // and a single dblclick.
  EXPECT_EQ(seen("click")[2]["detail"], 1);
  EXPECT_EQ(seen("click")[3]["detail"], 2);
  EXPECT_EQ(seen("dblclick").size(), 1u);
}

TEST_F(InputProcess, AClickBringsItsWindowForwardFromTheSettingsWindow) {
  EXPECT_EQ(client->op("menu", {{"path", {"Quillmere", "Settings\u2026"}}})->value("ok", false),
            true);
  ASSERT_TRUE(eventually([&] { return client->state()["keyWindow"] == "Quillmere Settings"; }))
      << client->state().dump();
  // The settings window is key here, yet the script still runs in the browser window's page.
  const json where = centre("where");
  const auto reply = client->op("mouse", {{"x", where[0]}, {"y", where[1]}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_EQ((*reply)["sent"]["windowIsKey"], true) << reply->dump();
  EXPECT_EQ((*reply)["sent"]["hitView"], "WebKitWebView");
  EXPECT_TRUE(eventually([&] { return seen("click").size() == 1; }));

  // With "noActivate" the settings window stays key and the click still lands.
  EXPECT_EQ(client->op("menu", {{"path", {"Quillmere", "Settings\u2026"}}})->value("ok", false),
            true);
  // The first click took the key state away from the settings window, so it must be key again
  // before the quiet click can show that it stays so.
  ASSERT_TRUE(eventually([&] { return client->state()["keyWindow"] == "Quillmere Settings"; }));
  const auto quiet = client->op(
      "mouse", {{"x", where[0].get<double>() + 40}, {"y", where[1]}, {"noActivate", true}});
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)["sent"]["windowIsKey"], false) << quiet->dump();
  // Two in total: the earlier click and this one.
  EXPECT_TRUE(eventually([&] { return seen("click").size() == 2; }));
}

}  // namespace
}  // namespace qm::desktop
