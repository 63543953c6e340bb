// The bridge's app side headless: who may send, what each message does, one
// reply each, and the script's literal of the version.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bridge/bridge_dispatcher.h"
#include "core/bridge/bridge_script.h"
#include "core/bridge/user_agent.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sends JSON bodies with sender addresses to the dispatcher and compares both the reply and the
// effects that its ports record, then checks the helpers that build the script's version literal,
// the page and relay scripts and the user agent token. An empty reply means success, while a
// refusal carries its text. The fixture's ports write into one Effects record that the tests read
// back. Tests that count report windows advance the manual executor first, because that effect
// runs as a delayed task.
constexpr std::int64_t kPort = 8790;
const std::string kHome = "http://localhost:8790/";

// What the ports were asked to do. The port lambdas read throwing at the moment they run, so a
// test can set it after the fixture is built.
struct Effects {
  std::vector<std::string> copied;
  int settings = 0;
  int reports = 0;
  std::vector<json> logged;
  bool throwing = false;
};

// Member order matters: ports() runs while dispatcher is being initialized and uses executor, so
// executor and effects must be declared before it. The lambdas hold this, so a fixture must stay
// where it was built and must not be copied or moved.
struct BridgeFixture {
  std::shared_ptr<ManualExecutor> executor = ManualExecutor::create();
  Effects effects;
  BridgeDispatcher dispatcher{ports()};

  BridgeDispatcher::Ports ports() {
    BridgeDispatcher::Ports p;
    p.executor = executor;
    p.serverPort = [] { return kPort; };
    auto maybeThrow = [this] {
      if (effects.throwing) throw std::runtime_error("effect failed");
    };
    // Each port records its call before it may throw, so a test can tell an effect that ran and
    // failed from one that never ran.
    p.copy = [this, maybeThrow](const std::string& text) {
      effects.copied.push_back(text);
      maybeThrow();
    };
    p.showSettings = [this, maybeThrow] {
      ++effects.settings;
      maybeThrow();
    };
    p.showReportProblem = [this, maybeThrow] {
      ++effects.reports;
      maybeThrow();
    };
    p.appendPageLog = [this, maybeThrow](const json& body) {
      effects.logged.push_back(body);
      maybeThrow();
    };
    return p;
  }

  // Sends from the app's home page unless a test names another sender; std::nullopt stands for a
  // sender without an address.
  BridgeDispatcher::Reply send(const json& body, const std::optional<std::string>& from = kHome) {
    return dispatcher.handle(from, body);
  }
  // Sums all four kinds of effect, so a test for zero also catches a message that set off the
  // wrong one.
  int effectCount() const {
    return static_cast<int>(effects.copied.size() + effects.logged.size()) + effects.settings +
           effects.reports;
  }
};

const json kPageError = {{"type", "pageError"},
                         {"kind", "error"},
                         {"message", "boom"},
                         {"stack", "at f"},
                         {"url", kHome}};

TEST(BridgeDispatcher, TheFourMessagesFromAnInternalTopDocumentAnswerTrueWithTheirEffect) {
  // The expectations are the same in both rounds: an exception from an effect must not change the
  // reply, nor escape from handle() or from the executor's delayed task.
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "every effect throws" : "effects succeed");
    BridgeFixture f;
    f.effects.throwing = throwing;
    EXPECT_EQ(f.send({{"type", "copy"}, {"text", "a\nb"}}), std::nullopt);
    EXPECT_EQ(f.send({{"type", "openSettings"}}, "http://127.0.0.1:8790/r/x?y#z"), std::nullopt);
    EXPECT_EQ(f.send(kPageError, "http://[::1]:8790/"), std::nullopt);
    EXPECT_EQ(f.send({{"type", "reportProblem"}}), std::nullopt);
    // The report window opens through a delayed task, so without this step reports would still be
    // 0.
    f.executor->advance(1s);
    EXPECT_EQ(f.effects.copied, std::vector<std::string>{"a\nb"});
    EXPECT_EQ(f.effects.settings, 1);
    ASSERT_EQ(f.effects.logged.size(), 1u);
    EXPECT_EQ(f.effects.logged[0], kPageError);  // the whole body
    EXPECT_EQ(f.effects.reports, 1);
  }
}

TEST(BridgeDispatcher, MalformedBodiesAreNotAvailableAndUnknownTypesUnknown) {
  struct Case {
    json body;
    std::string reply;
  };
  // A body must be an object whose "type" is a string, or the reply is "not available". Any string
  // that names no message, the empty one and the differently cased "Copy" included, gets "unknown
  // request".
  const std::vector<Case> cases = {
      {json("copy"), "not available"},
      {json::array({"copy"}), "not available"},
      {json::object(), "not available"},
      {json{{"text", "x"}}, "not available"},
      {json{{"type", 3}}, "not available"},
      {json{{"type", nullptr}}, "not available"},
      {json(nullptr), "not available"},
      {json{{"type", "Copy"}, {"text", "x"}}, "unknown request"},
      {json{{"type", "fly"}}, "unknown request"},
      {json{{"type", ""}}, "unknown request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    BridgeFixture f;
    EXPECT_EQ(f.send(c.body), c.reply);
    f.executor->advance(1s);
    EXPECT_EQ(f.effectCount(), 0);
  }
}

TEST(BridgeDispatcher, CopyTakesOnlyTextAndOtherwiseCopiesTheEmptyText) {
  BridgeFixture f;
  // A missing or non-string text still succeeds and copies "", so the copy port runs three times
  // here.
  EXPECT_EQ(f.send({{"type", "copy"}, {"text", 42}}), std::nullopt);
  EXPECT_EQ(f.send({{"type", "copy"}}), std::nullopt);
  EXPECT_EQ(f.send({{"type", "copy"}, {"text", {{"a", 1}}}}), std::nullopt);
  EXPECT_EQ(f.effects.copied, (std::vector<std::string>{"", "", ""}));
}

TEST(BridgeDispatcher, SendersOutsideTheAppsOwnPagesGetNotAvailableAndNoEffect) {
  // Scheme, host and port must all match, and "HTTP" in capitals does not. The uploads folder is
  // refused although it has the app's own origin, also when its name is percent-encoded: %77 is
  // "w" and %2D is "-", so the path must be decoded before it is compared.
  const std::vector<std::optional<std::string>> senders = {
      std::nullopt,
      "",
      "http://localhost:8791/",
      "http://localhost/",
      "https://localhost:8790/",
      "HTTP://localhost:8790/",
      "http://example.com:8790/",
      "http://localhost.example.com:8790/",
      "file:///etc/passwd",
      "about:blank",
      "data:text/html,x",
      "http://localhost:8790/workstream-files/t1/report.html",
      "http://localhost:8790/workstream-files/",
      "http://localhost:8790/workstream-files",
      "http://localhost:8790/%77orkstream-files/t1/a.html",
      "http://localhost:8790/workstream%2Dfiles/t1/a.html",
  };
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.value_or("(none)"));
    BridgeFixture f;
    // The unknown type "fly" also gets "not available" here, not "unknown request": the sender is
    // judged before the type.
    for (const json& body :
         {json{{"type", "copy"}, {"text", "x"}}, json{{"type", "openSettings"}},
          json{{"type", "reportProblem"}}, kPageError, json{{"type", "fly"}}, json("x")}) {
      EXPECT_EQ(f.send(body, sender), "not available");
    }
    f.executor->advance(1s);
    EXPECT_EQ(f.effectCount(), 0);
  }
}

TEST(BridgeDispatcher, PagesBesideTheUploadsFolderStayTrusted) {
  // Only a whole first path segment equal to the folder's name is refused. A longer name, a deeper
  // segment, or the same text in the query or fragment is not.
  for (const std::string path : {"/workstream-filesx/a", "/workstreams/1", "/r/workstream-files/a",
                                 "/?p=/workstream-files/a", "/#/workstream-files/a"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(BridgeDispatcher::trusted_sender("http://localhost:8790" + path, kPort));
  }
}

TEST(BridgeDispatcher, ReportProblemAnswersAtOnceAndOpensTheWindowOnceAQuarterSecondLater) {
  BridgeFixture f;
  EXPECT_EQ(f.send({{"type", "reportProblem"}}), std::nullopt);
  f.executor->runReady();
  EXPECT_EQ(f.effects.reports, 0);
  // 249 ms and then 1 ms make exactly 250 ms, which pins the delay from both sides; the later 10 s
  // show that the task does not repeat.
  f.executor->advance(249ms);
  EXPECT_EQ(f.effects.reports, 0);
  f.executor->advance(1ms);
  EXPECT_EQ(f.effects.reports, 1);
  f.executor->advance(10s);
  EXPECT_EQ(f.effects.reports, 1);
}

TEST(BridgeScript, TheVersionLiteralEscapesWhatWouldEndOrBreakIt) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"1.4.0", R"("1.4.0")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\\\"", R"("a\\\"")"},
      {"a\nb\r\tc", R"("a\u000ab\u000d\u0009c")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"a\x7f", R"("a\u007f")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"caf\u00e9 \u00b7 \U0001F600", "\"caf\u00e9 \u00b7 \U0001F600\""},
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bridge::js_string_literal(c.text), c.literal);
  }
}

TEST(BridgeScript, ThePageScriptCarriesTheVersionPlatformAndHandlerOnce) {
  // The quote in the version shows that page_script() escapes it before putting it into the
  // script.
  const std::string script = bridge::page_script("9.9\"x");
  EXPECT_NE(script.find(R"(version: "9.9\"x")"), std::string::npos);
  EXPECT_NE(script.find(R"(platform: "linux")"), std::string::npos);
  EXPECT_NE(script.find(R"(const name = "veldmark";)"), std::string::npos);
  EXPECT_TRUE(script.starts_with("(() => {"));
  EXPECT_TRUE(script.ends_with("})();\n"));
  const std::string relay = bridge::relay_script();
  EXPECT_NE(relay.find(R"(const name = "veldmark";)"), std::string::npos);
  // The relay shares the handler name with the page script but must not mention the app object.
  EXPECT_EQ(relay.find("__veldmarkApp"), std::string::npos);
}

TEST(BridgeUserAgent, TheVersionBecomesAHeaderTokenAndPlainVersionsStayAsTheyAre) {
  struct Case {
    std::string version;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"1.4.0", "1.4.0"},
      {"2.0.0-beta.1+build7", "2.0.0-beta.1+build7"},
      {"", "dev"},
      {"1.0 \"q\" \\", "1.0__q___"},
      {"a/b;c(d)", "a_b_c_d_"},
      {"1\n2\u2028", "1_2___"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(bridge::user_agent_version(c.version), c.token);
  }
}

}  // namespace
}  // namespace qm::desktop
