// The automation endpoint's request handling without sockets or windows:
// framing over byte buffers, requests and window selection, the dispatch with
// its replies, the bring-forward wait on the virtual clock, the menu walk, the
// state object and the values a script returns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/automation/driver.h"
#include "core/automation_framing/framing.h"
#include "core/automation/menu_walk.h"
#include "core/automation/script_value.h"
#include "core/automation/state.h"
#include "core/automation/switches.h"
#include "core/automation_framing/token.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop::automation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = Framed::Kind;

// The Host line below spells this number out again, so the two must change together; otherwise
// requests meant to reach a body would come back as webPage.
constexpr std::uint16_t kPort = 4711;
// Has the form that makeToken's results are held to further down: 64 lower-case hex digits. The
// cases that cut or extend it count on that length.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHost = "Host: 127.0.0.1:4711\r\n";
const std::string kAuth = "Authorization: Bearer " + std::string(kToken) + "\r\n";

// A request with the run's token and `headers`.
std::string request(std::string_view headers, std::string_view body = "") {
  // Each header passed in has to end in its own CRLF, because the single CRLF added after them is
  // the blank line that closes the block. No Host is added, so a caller that leaves it out gets
  // webPage.
  return "POST / HTTP/1.1\r\n" + kAuth + std::string(headers) + "\r\n" + std::string(body);
}

// Fills in the run's token. Inside this namespace it hides the three-argument function, so tests
// that vary the token have to call automation::frame by its qualified name.
Framed frame(std::string_view buffer, std::uint16_t port) {
  return automation::frame(buffer, port, kToken);
}

// The reading never fails: a value that can't be read counts as 0, while a negative one is passed
// on as it stands so that frame can refuse it.
TEST(AutomationFraming, ContentLengthReadings) {
  struct Case {
    std::string line;
    std::int64_t length;
  };
  // One plus sign and surrounding blanks or tabs are accepted, but a space before the colon means
  // the header isn't recognised. 9223372036854775807 is the largest 64-bit signed value, and one
  // more reads as 0. Of two Content-Length lines the first counts, so 7 wins over 9.
  for (const Case& c : std::vector<Case>{
           {"Content-Length: 5", 5},
           {"content-length:5", 5},
           {"CONTENT-LENGTH:\t+5\t", 5},
           {"Content-Length : 5", 0},
           {"Content-Length:", 0},
           {"Content-Length:   ", 0},
           {"Content-Length: 5x", 0},
           {"Content-Length: ++5", 0},
           {"Content-Length: 99999999999999999999", 0},
           {"Content-Length: 9223372036854775808", 0},
           {"Content-Length: 9223372036854775807", 9223372036854775807},
           {"Content-Length: -5", -5},
           {"X-Other: 1\r\nContent-Length: 7\r\nContent-Length: 9", 7},
           {"Content-Length-Extra: 4", 0},
       }) {
    SCOPED_TRACE(c.line);
    // The header text ends without a CRLF here, so the last line has to be read even when nothing
    // terminates it.
    EXPECT_EQ(contentLength("POST / HTTP/1.1\r\n" + c.line), c.length);
  }
}

TEST(AutomationFraming, BodiesCompleteOnTheirLastByteAndAreCutToTheirLength) {
  // Headers only: the body is empty as soon as the blank line is in.
  EXPECT_EQ(frame("POST / HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n", kPort).kind, Kind::needMore);
  // No Content-Length at all means a length of 0, so the request is complete without a body.
  const Framed headersOnly = frame(request("Host: 127.0.0.1:4711\r\n"), kPort);
  EXPECT_EQ(headersOnly.kind, Kind::body);
  EXPECT_EQ(headersOnly.body, "");
  // The unreadable length counts as 0, so the request completes with an empty body and the bytes
  // after the blank line are dropped.
  const Framed badLength = frame(request(kHost + "Content-Length: 5x\r\n", "{\"op\""), kPort);
  EXPECT_EQ(badLength.kind, Kind::body);
  EXPECT_EQ(badLength.body, "");

  // A body in three pieces completes on the last.
  const std::string whole = request(kHost + "Content-Length: 15\r\n", R"({"op":"state"})"
                                                              " ");
  std::string buffer;
  // The body is 15 bytes, 14 of JSON and a space, so the cuts leave 3, 12 and then 15 of them in
  // the buffer. The header block is complete from the first cut on, which means only the body's
  // length holds the request back.
  const std::vector<std::size_t> cuts = {whole.size() - 12, whole.size() - 3, whole.size()};
  std::size_t from = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    buffer += whole.substr(from, cuts[i] - from);
    from = cuts[i];
    // The whole buffer is framed again from its start after each piece; no state is carried from
    // one call to the next.
    const Framed f = frame(buffer, kPort);
    EXPECT_EQ(f.kind, i + 1 < cuts.size() ? Kind::needMore : Kind::body) << i;
  }
  EXPECT_EQ(frame(buffer, kPort).body, R"({"op":"state"} )");

  // Longer: cut; and a second request behind it is never looked at.
  const Framed two = frame(
      request(kHost + "Content-Length: 5\r\n", "12345678") + request("Content-Length: 2\r\n", "{}"),
      kPort);
  EXPECT_EQ(two.kind, Kind::body);
  EXPECT_EQ(two.body, "12345");
}

TEST(AutomationFraming, NegativeLengthsOversizeRequestsAndWebPagesAreRefused) {
  EXPECT_EQ(frame(request(kHost + "Content-Length: -5\r\n", "abc"), kPort).kind, Kind::refused);
  // The declared length alone is enough for the refusal: only one byte of the body is present, and
  // frame doesn't wait for the rest.
  EXPECT_EQ(frame(request(kHost + "Content-Length: 9000000\r\n", "{"), kPort).kind,
            Kind::refused);
  // A header block that never ends is refused at its own limit, long before
  // the request's: only a request with the token gets to send a body.
  EXPECT_EQ(frame(std::string(kMaxHeader, 'a'), kPort).kind, Kind::refused);
  // Without a blank line, one byte below the limit still waits for more, and reaching the limit is
  // refused.
  EXPECT_EQ(frame(std::string(kMaxHeader - 1, 'a'), kPort).kind, Kind::needMore);
  const std::string padded = kHost + "X-Pad: " + std::string(kMaxHeader, 'p') + "\r\n";
  EXPECT_EQ(frame(request(padded, "{}"), kPort).kind, Kind::refused);
  const std::string blank = request("", "");
  // The 9 stands for "X-Pad: " (7 bytes) and its CRLF (2). With the request line, token, Host and
  // closing blank line counted, the header block comes to exactly kMaxHeader bytes, which is still
  // accepted once it is complete.
  const std::string fits = kHost + "X-Pad: " +
                           std::string(kMaxHeader - blank.size() - kHost.size() - 9, 'p') + "\r\n";
  EXPECT_EQ(frame(request(fits, ""), kPort).kind, Kind::body);
  // Six more header bytes push the same block over the limit.
  EXPECT_EQ(frame(request(fits + "X: y\r\n", ""), kPort).kind, Kind::refused);
  struct Case {
    std::string headers;
    Kind kind;
  };
  // The host name matches in any letter case, but the port must be there and must equal the
  // endpoint's. A missing Host is treated like a foreign one. The "origin: null" case has a good
  // Host beside it, which shows that an Origin header is enough for webPage whatever its value.
  for (const Case& c : std::vector<Case>{
           {"Host: 127.0.0.1:4711\r\n", Kind::body},
           {"host: LOCALHOST:4711\r\n", Kind::body},
           {"Host: localhost:4712\r\n", Kind::webPage},
           {"Host: evil.example:4711\r\n", Kind::webPage},
           {"Host: 127.0.0.1\r\n", Kind::webPage},
           {"Origin: http://127.0.0.1:4711\r\n", Kind::webPage},
           {"Host: 127.0.0.1:4711\r\norigin: null\r\n", Kind::webPage},
           {"", Kind::webPage},
           {"X-Host: 127.0.0.1:4711\r\n", Kind::webPage},
       }) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(frame(request(c.headers), kPort).kind, c.kind);
  }
}

TEST(AutomationFraming, OnlyRequestsWithTheRunsTokenAreRead) {
  struct Case {
    std::string authorization;
    Kind kind;
  };
  const std::string token(kToken);
  // The scheme word may be in any case and be followed by a space or a tab, and a trailing space
  // is ignored. The token itself must match exactly: 63 digits, 65 digits, or 64 with a different
  // last one all give noToken. Of two Authorization headers only the first is considered, so a
  // right token behind a wrong one doesn't help.
  for (const Case& c : std::vector<Case>{
           {"Authorization: Bearer " + token + "\r\n", Kind::body},
           {"authorization: bearer\t" + token + " \r\n", Kind::body},
           {"AUTHORIZATION:BEARER " + token + "\r\n", Kind::body},
           {"", Kind::noToken},
           {"Authorization: Bearer\r\n", Kind::noToken},
           {"Authorization: Bearer \r\n", Kind::noToken},
           {"Authorization: " + token + "\r\n", Kind::noToken},
           {"Authorization: Basic " + token + "\r\n", Kind::noToken},
           {"Authorization: Bearer " + token.substr(1) + "\r\n", Kind::noToken},
           {"Authorization: Bearer " + token + "0\r\n", Kind::noToken},
           {"Authorization: Bearer " + token.substr(0, 63) + "E\r\n", Kind::noToken},
           {"Authorization: Bearer x\r\nAuthorization: Bearer " + token + "\r\n",
            Kind::noToken},
           {"X-Authorization: Bearer " + token + "\r\n", Kind::noToken},
       }) {
    SCOPED_TRACE(c.authorization);
    // Built by hand because request() would put the right Authorization header in front of each
    // case, and the first one decides.
    const std::string bytes = "POST / HTTP/1.1\r\n" + kHost + c.authorization +
                              "Content-Length: 2\r\n\r\n{}";
    EXPECT_EQ(automation::frame(bytes, kPort, kToken).kind, c.kind);
  }
  // A web page's request is refused as such, token or not; no token authorises nothing.
  EXPECT_EQ(automation::frame("POST / HTTP/1.1\r\nOrigin: null\r\n\r\n", kPort, kToken).kind,
            Kind::webPage);
  // Here the expected and the offered token are both empty, so a plain comparison would find them
  // equal; an empty expected token must still match no request.
  EXPECT_EQ(automation::frame("POST / HTTP/1.1\r\n" + kHost + "Authorization: Bearer \r\n\r\n",
                              kPort, "")
                .kind,
            Kind::noToken);
}

TEST(AutomationToken, EachRunMakesANewOneAndWritesItForItsUserAlone) {
  const auto a = makeToken();
  const auto b = makeToken();
  // Both results are optional, and the assertion stops the test before an empty one is
  // dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);

  qm::testing::TempDir dir;
  const auto file = dir / "automation-token";
  // An earlier run's file, readable by all, is replaced by a private one.
  qm::testing::write_file(file, "old");
  // Opening an existing file and truncating it keeps its mode, so writing the token in place would
  // leave these wide permissions behind and fail the check below.
  std::filesystem::permissions(file, std::filesystem::perms::all);
  // writeToken returns nothing on success and a value when it fails.
  ASSERT_EQ(writeToken(file, *a), std::nullopt);
  EXPECT_EQ(qm::testing::read_file(file), *a);
  // Exactly read and write for the owner, 0600, with no bit for group or others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A link planted at the name is replaced, and what it named is untouched.
  qm::testing::write_file(dir / "target", "keep");
  // create_symlink fails if the name is already taken, so the token file has to go first.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir / "target", file);
  ASSERT_EQ(writeToken(file, *b), std::nullopt);
  // is_symlink looks at the name itself. Reading the file would follow a link and so couldn't tell
  // a replaced link from one that was written through.
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(qm::testing::read_file(file), *b);
  EXPECT_EQ(qm::testing::read_file(dir / "target"), "keep");

  // A missing directory isn't created; the caller gets the failure back.
  EXPECT_TRUE(writeToken(dir / "missing/automation-token", *a).has_value());
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  EXPECT_FALSE(sameSecret("abc", "abcd"));
  EXPECT_FALSE(sameSecret("", "a"));
}

TEST(AutomationRequest, FieldsOfTheWrongTypeCountAsAbsent) {
  // One field for each JSON type. The accessors don't convert between types, except that a number
  // without a fraction, such as 1.0, also reads as an integer.
  const auto r = Request::parse(
      R"({"op":"x","i":1,"f":1.0,"h":1.5,"s":"1","n":-2.5,"b":true,"a":["a","b"],"m":["a",1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->integer("i"), 1);
  EXPECT_EQ(r->integer("f"), 1);
  EXPECT_EQ(r->integer("h"), std::nullopt);
  EXPECT_EQ(r->integer("s"), std::nullopt);
  EXPECT_EQ(r->integer("missing"), std::nullopt);
  EXPECT_EQ(r->number("n"), -2.5);
  EXPECT_EQ(r->number("s"), std::nullopt);
  EXPECT_EQ(r->text("s"), "1");
  EXPECT_EQ(r->text("i"), std::nullopt);
  EXPECT_EQ(r->boolean("b"), true);
  EXPECT_EQ(r->boolean("i"), std::nullopt);
  EXPECT_EQ(r->texts("a"), (std::vector<std::string>{"a", "b"}));
  // A single element that isn't a string makes the whole list absent; it isn't shortened to the
  // strings it has.
  EXPECT_EQ(r->texts("m"), std::nullopt);
  EXPECT_EQ(r->texts("s"), std::nullopt);
}

TEST(AutomationRequest, WindowSelection) {
  const auto none = [](std::size_t) { return false; };
  const auto first = [](std::size_t i) { return i == 0; };
  // An index in the request decides by itself: window 1 is chosen although the predicate says that
  // no window is key.
  EXPECT_EQ(selectWindow(1, 2, none), 1u);
  EXPECT_EQ(selectWindow(-1, 2, none), std::nullopt);
  EXPECT_EQ(selectWindow(2, 2, none), std::nullopt);
  // An index out of range selects nothing, even with a key window available. The fallback is only
  // for a request that gives no index.
  EXPECT_EQ(selectWindow(9, 2, first), std::nullopt);
  EXPECT_EQ(selectWindow(std::nullopt, 3, first), 0u);
  // With no key window the last one is taken, index 2 of 3. With no windows there is no last one
  // either, so the result below is empty.
  EXPECT_EQ(selectWindow(std::nullopt, 3, none), 2u);
  EXPECT_EQ(selectWindow(std::nullopt, 0, none), std::nullopt);
}

// Windows whose keyness and the app's activity the test sets; bringing one
// forward takes `keyAfter` checks to show.
struct FakeTab final : BrowserTab {
  // The tabs do nothing and differ only in identity, which is what isKey and the tests'
  // expectations compare.
  std::optional<std::string> currentURL() const override { return std::nullopt; }
  void navigate(const std::string&) override {}
};

// Stands in for the window system. Tests set the fields directly, and forwarded records what the
// driver asked for; a null key means no window is key.
struct FakeWindows final : DriverWindows {
  std::vector<TabRef> tabs;
  TabRef key;
  bool active = false;
  bool windowless = false;
  std::vector<TabRef> forwarded;
  int checks = 0;
  int keyAfter = -1;  // never

  std::vector<TabRef> list() const override { return tabs; }
  bool isKey(const TabRef& t) const override { return t == key; }
  bool hasWindow(const TabRef&) const override { return !windowless; }
  // Doubles as the counter of the driver's wait. Counting begins once a window was brought
  // forward, and the count rises before it is compared, so with keyAfter at 3 the third call makes
  // the app active and the window key and already returns true. A keyAfter of -1 is never reached.
  // The interface method is const, hence the cast, which is sound because the fixture's object
  // isn't const.
  bool appActive() const override {
    auto* self = const_cast<FakeWindows*>(this);
    if (!forwarded.empty() && ++self->checks == keyAfter) {
      self->active = true;
      self->key = forwarded.back();
    }
    return active;
  }
  // Only records the request. The window becomes key later, through appActive, as it would on a
  // desktop that takes time to react.
  void bringForward(const TabRef& t) override { forwarded.push_back(t); }
};

class AutomationDriver : public ::testing::Test {
 protected:
  AutomationDriver() : exec(ManualExecutor::create()), driver(exec, windows) {
    for (int i = 0; i < 2; ++i) windows.tabs.push_back(std::make_shared<FakeTab>());
    // Gives each listed operation the same handler. The lambda copies op, since the loop variable
    // is gone by the time a request runs.
    for (auto op : kOperations) {
      driver.set(op, [this, op](Call c) { return record(std::string(op), std::move(c)); });
    }
  }

  // The parameters are taken by value because this is a coroutine: its frame must own them while
  // eval sleeps. The call is noted before anything can throw, so a failing goto still shows up in
  // seen.
  Task<Fields> record(std::string op, Call call) {
    seen.push_back(op);
    selected.push_back(call.window);
    if (op == "goto") throw Failure("no window or path");
    // Virtual time, so the pause costs the test nothing; it gives other requests the chance to
    // finish first.
    if (op == "eval") co_await sleep(1500ms);
    co_return Fields{{"echo", op}, {"text", "é😀"}};
  }

  // Runs one request to its reply on the virtual clock.
  std::string reply(const std::string& body) {
    // The loop advances at most 200 steps of 25 ms, or 5 s of virtual time. That covers the
    // longest waits here, 1 s for bringing a window forward and 1.5 s for eval, and keeps a
    // request that never finishes from hanging the test.
    Task<std::string> t = spawn<std::string>(exec, driver.handle(body));
    for (int i = 0; i < 200 && !t.done(); ++i) exec->advance(25ms);
    return t.result().value_or("<no reply>");
  }

  // exec and windows must stay declared above driver: members are initialised in declaration
  // order, and the driver's constructor is given both.
  std::shared_ptr<ManualExecutor> exec;
  FakeWindows windows;
  Driver driver;
  std::vector<std::string> seen;
  std::vector<TabRef> selected;
};

TEST_F(AutomationDriver, BodiesThatAreNoRequestGetTheErrorOnlyReply) {
  for (const std::string body : {"[1]", "\"state\"", R"({"op":3})", "{\"op\":", "", "{}"}) {
    SCOPED_TRACE(body);
    // This reply has no "ok" field, unlike the errors of a request that does name an operation.
    EXPECT_EQ(reply(body), R"({"error":"expected a JSON object with an \"op\""})");
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(AutomationDriver, RepliesCarryTheOperationsFieldsOrItsError) {
  EXPECT_EQ(reply(R"({"op":"fly"})"), R"({"error":"unknown op fly","ok":false})");
  // Operation names are case-sensitive. The error replies are compared as text, so the order of
  // their keys counts too.
  EXPECT_EQ(reply(R"({"op":"State"})"), R"({"error":"unknown op State","ok":false})");
  EXPECT_EQ(reply(R"({"op":"goto"})"), R"({"error":"no window or path","ok":false})");
  // Compared as parsed JSON, which leaves key order and the way the non-ASCII text is escaped out
  // of the comparison.
  EXPECT_EQ(json::parse(reply(R"({"op":"state"})")),
            json::parse(R"({"ok":true,"echo":"state","text":"é😀"})"));
  // The unknown operations never reached a handler, while goto did and failed inside it.
  EXPECT_EQ(seen, (std::vector<std::string>{"goto", "state"}));
}

TEST_F(AutomationDriver, TheWindowFieldSelectsByIndexOrFallsBackToKeyThenLast) {
  windows.key = windows.tabs[0];
  struct Case {
    std::string window;
    TabRef expected;
  };
  // Each value is pasted into the request as raw JSON. 1.0 counts as index 1, whereas the string
  // "1" and 1.5 count as no index and fall back to the key window, tab 0.
  for (const Case& c : std::vector<Case>{{"1", windows.tabs[1]},
                                         {"1.0", windows.tabs[1]},
                                         {"\"1\"", windows.tabs[0]},
                                         {"1.5", windows.tabs[0]},
                                         {"-1", nullptr},
                                         {"9", nullptr}}) {
    SCOPED_TRACE(c.window);
    selected.clear();
    reply(R"({"op":"state","window":)" + c.window + "}");
    // The handler runs even when no window was selected; it then gets a null tab and has to deal
    // with that itself.
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], c.expected);
  }
  windows.key = nullptr;
  selected.clear();
  reply(R"({"op":"menu"})");
  EXPECT_EQ(selected.at(0), windows.tabs[1]);
}

TEST_F(AutomationDriver, InputOperationsBringTheWindowForwardFirstUnlessToldNot) {
  // Without a port they fail, but only after the window came forward.
  EXPECT_EQ(json::parse(reply(R"({"op":"mouse","window":0})"))["error"],
            "synthesised input is not available");
  // keyAfter is still -1, so the window never becomes key. The wait runs out after 1000 ms of
  // virtual time and the operation goes on regardless.
  EXPECT_EQ(windows.forwarded, std::vector<TabRef>{windows.tabs[0]});
  // No window selected, told not to, or already forward: nothing is brought forward.
  reply(R"({"op":"mouse","window":9,"x":1,"y":1})");
  reply(R"({"op":"key","window":1,"noActivate":true})");
  reply(R"({"op":"state","window":1})");
  EXPECT_EQ(windows.forwarded.size(), 1u);
  windows.active = true;
  windows.key = windows.tabs[1];
  reply(R"({"op":"type","window":1,"noActivate":false})");
  EXPECT_EQ(windows.forwarded.size(), 1u);
  // With the app inactive again the window would need bringing forward, so only the missing window
  // keeps the count at 1.
  windows.active = false;
  windows.windowless = true;
  reply(R"({"op":"scroll","window":1})");
  EXPECT_EQ(windows.forwarded.size(), 1u);
}

TEST_F(AutomationDriver, TheBringForwardWaitChecksFortyTimesTwentyFiveMillisecondsApart) {
  struct Case {
    int keyAfter;
    int checks;
    std::chrono::milliseconds waited;
  };
  // The first check comes at once and each failed one is followed by a 25 ms pause. Success on the
  // third check has waited twice, 50 ms. When no check succeeds, the pause after the last one is
  // still taken, which makes 40 times 25, or 1000 ms.
  for (const Case& c : std::vector<Case>{{-1, 40, 1000ms}, {1, 1, 0ms}, {3, 3, 50ms}}) {
    SCOPED_TRACE(c.keyAfter);
    windows.active = false;
    windows.key = nullptr;
    windows.forwarded.clear();
    windows.checks = 0;
    windows.keyAfter = c.keyAfter;
    const SteadyTime start = exec->now();
    Task<void> t = spawn(exec, driver.bringForward(windows.tabs[1]));
    // Runs the first check without moving the clock, so a window that is key at once shows a wait
    // of 0 ms.
    exec->runReady();
    while (!t.done()) exec->advance(1ms);
    EXPECT_EQ(windows.checks, c.checks);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(exec->now() - start), c.waited);
  }
}

TEST_F(AutomationDriver, AWaitingRequestLetsAnotherReplyFirst) {
  std::vector<std::string> order;
  // Both requests share one executor, and eval is started first. It sleeps for 1500 ms, during
  // which state must be able to finish.
  Task<std::string> slow = spawn<std::string>(exec, driver.handle(R"({"op":"eval"})"));
  Task<std::string> quick = spawn<std::string>(exec, driver.handle(R"({"op":"state"})"));
  while (!slow.done()) {
    exec->advance(100ms);
    if (quick.done() && order.empty()) order.push_back("state");
  }
  order.push_back("eval");
  EXPECT_EQ(order, (std::vector<std::string>{"state", "eval"}));
}

TEST(AutomationReply, BytesCountTheBodysUtf8Bytes) {
  const std::string body = R"({"ok":true,"value":"é😀"})";
  // The length is in bytes, not characters: é takes 2 and the emoji 4, so this body of 24
  // characters is 28 bytes long. A character count would make the client cut off the end.
  EXPECT_EQ(Driver::replyBytes(body),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
            "Connection: close\r\n\r\n" +
                body);
  // The byte 0xff isn't valid UTF-8, and the JSON library throws by default when it writes such a
  // string. serialise has to turn that into an empty object instead of letting the exception out.
  EXPECT_EQ(Driver::serialise({{"ok", true}, {"title", std::string("\xff")}}), "{}");
}

TEST(AutomationState, PhaseTags) {
  struct Case {
    ServerPhase phase;
    std::string tag;
  };
  ServerHealth h;
  h.ok = true;
  // Three kinds of failure add their own suffix to the tag. The free text of any other failure,
  // like that of the starting phase, is left out, so clients can compare tags literally.
  for (const Case& c : std::vector<Case>{
           {ServerPhase::starting("Starting the server…"), "starting"},
           {ServerPhase::running(h), "running"},
           {ServerPhase::external(h), "external"},
           {ServerPhase::conflict(std::nullopt), "conflict"},
           {ServerPhase::failed(ServerFailure::newerData()), "failed:newer-data"},
           {ServerPhase::failed(ServerFailure::dataInUse()), "failed:data-in-use"},
           {ServerPhase::failed(ServerFailure::damagedData()), "failed:damaged-data"},
           {ServerPhase::failed(ServerFailure::other("exit 1")), "failed"},
           {ServerPhase::idle(), "idle"},
       }) {
    EXPECT_EQ(phaseTag(c.phase), c.tag);
  }
}

TEST(AutomationState, WindowsCarryTheEightKeysAndTheirIndex) {
  AppState s;
  s.summary = "Server stopped";
  s.base = "http://localhost:8788";
  // Values that aren't set appear as null and the window list as an empty array; the keys
  // themselves are always expected.
  EXPECT_EQ(stateObject(s), json::parse(R"({"active":false,"phase":"idle",
      "summary":"Server stopped","base":"http://localhost:8788","keyWindow":null,
      "modal":null,"windows":[]})"));
  DriverState a;
  a.title = "Quillmere";
  DriverState b;
  b.url = "http://localhost:8788/x";
  b.loaded = true;
  b.zoom = 1.1;
  b.firstResponder = "WebKitWebView";
  s.windows = {a, b};
  s.keyWindow = "Quillmere";
  const json j = stateObject(s);
  ASSERT_EQ(j["windows"].size(), 2u);
  EXPECT_EQ(j["keyWindow"], "Quillmere");
  // The comparison covers the whole object, so an added or missing key fails it. The index isn't a
  // field of DriverState; it is the window's position in the list.
  EXPECT_EQ(j["windows"][1], json::parse(R"({"title":"","url":"http://localhost:8788/x",
      "loaded":true,"loading":false,"overlayVisible":false,"isKey":false,
      "firstResponder":"WebKitWebView","zoom":1.1,"index":1})"));
  EXPECT_EQ(j["windows"][0]["index"], 0);
  EXPECT_EQ(j["windows"][0]["url"], nullptr);
}

TEST(AutomationMenu, TheWalkMatchesTitlesInOrderAndPerformsOnlyAnEnabledLastItem) {
  // Titles repeat on purpose: "View" appears twice and "Zoom In" three times, each with its own
  // action, so the recorded action tells which item the walk chose.
  const std::vector<Menu> bar = {
      {"View",
       {{MenuItem::Kind::command, "Zoom In", "win.zoom-in", {}, {}, {}},
        {MenuItem::Kind::separator, "", "", {}, {}, {}},
        {MenuItem::Kind::command, "Back", "win.go-back", {}, {}, {}}}},
      {"Edit",
       {{MenuItem::Kind::submenu,
         "Find",
         "",
         {},
         {},
         {{MenuItem::Kind::command, "Find…", "win.show-find-bar", {}, {}, {}}}},
        {MenuItem::Kind::command, "Zoom In", "win.other", {}, {}, {}}}},
      {"View", {{MenuItem::Kind::command, "Zoom In", "win.second", {}, {}, {}}}},
  };
  std::vector<std::string> performed;
  // The first function answers whether an item is enabled, here all but "Back"; the second
  // performs it and is used to log the action.
  MenuWalk walk{[](const MenuItem& i) { return i.action != "win.go-back"; },
                [&](const MenuItem& i) { performed.push_back(i.action); }};
  EXPECT_EQ(performMenu(bar, {"View", "Zoom In"}, walk), "View > Zoom In");
  EXPECT_EQ(performMenu(bar, {"Edit", "Find", "Find…"}, walk), "Edit > Find > Find…");
  // The first match at each level wins: win.zoom-in was performed, not win.second from the later
  // "View" menu.
  EXPECT_EQ(performed, (std::vector<std::string>{"win.zoom-in", "win.show-find-bar"}));

  struct Case {
    std::vector<std::string> path;
    std::string error;
  };
  // The message names the title that couldn't be matched, not the whole path. An empty title must
  // not match the separator, whose title is also empty, and a path that continues below a command
  // finds nothing there. Titles are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {{}, "empty menu path"},
           {{"View", "Back"}, "\"Back\" is disabled"},
           {{"View", "Nope"}, "no menu item \"Nope\""},
           {{"Nope", "Zoom In"}, "no menu item \"Nope\""},
           {{"View", "Zoom In", "Deeper"}, "no menu item \"Deeper\""},
           {{"View", ""}, "no menu item \"\""},
           {{"view", "Zoom In"}, "no menu item \"view\""},
       }) {
    SCOPED_TRACE(c.error);
    try {
      // A call that returns is a failure of the test, since each of these paths must throw.
      performMenu(bar, c.path, walk);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(std::string(f.what()), c.error);
    }
  }
  EXPECT_EQ(performed.size(), 2u) << "nothing performed on a failure";
}

TEST(AutomationScriptValue, JsonSafeKeepsPlainJsonAndWritesTheRestAsText) {
  struct Case {
    std::string envelope;
    json value;
  };
  // The "t" field tells how to read "v". Input without that envelope isn't lost: plain JSON such
  // as 7 is returned as its value, and text that doesn't parse is returned as a string.
  for (const Case& c : std::vector<Case>{
           {R"({"t":"null"})", nullptr},
           {R"({"t":"json","v":2})", 2},
           {R"({"t":"json","v":{"a":[1,"x",null]}})", json::parse(R"({"a":[1,"x",null]})")},
           {R"({"t":"text","v":"NaN"})", "NaN"},
           {R"({"t":"text","v":"function f() {}"})", "function f() {}"},
           {"7", 7},
           {"not json", "not json"},
       }) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(jsonSafe(c.envelope), c.value);
  }
  const std::string body = evalBody("return 1 // a trailing comment");
  // The line break after the script matters: without it, a trailing // comment would swallow
  // whatever evalBody puts behind the script.
  EXPECT_NE(body.find("return 1 // a trailing comment\n"), std::string::npos);
}

TEST(AutomationSwitches, ThePortRule) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // The whole text must be digits after at most one plus sign; blanks aren't trimmed. Leading
  // zeros are fine, 0 is a valid port, and 65536 is the first value too large for 16 bits.
  for (const Case& c : std::vector<Case>{{"8790", 8790},
                                         {"+8790", 8790},
                                         {"0", 0},
                                         {"65535", 65535},
                                         {"0008790", 8790},
                                         {"99999999999", std::nullopt},
                                         {"65536", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"++1", std::nullopt},
                                         {"-1", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"1 ", std::nullopt},
                                         {"1e3", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePort(c.text), c.port);
  }
}

TEST(AutomationSwitches, OnlyAnIsolatedRunListensOrInjectsTheDiagnosticsScript) {
  qm::testing::TempDir dir;
  qm::testing::write_file(dir / "diag.js", "window.__diag = 7;");
  const testing::Vars on = {{"VELDMARK_APP_DRIVER_PORT", "8790"},
                            {"VELDMARK_APP_DRIVER_DIAG", (dir / "diag.js").string()}};
  // Both settings are present, yet neither has any effect until VELDMARK_APP_DATA is set as well.
  const TestHooks ordinary(testing::snapshot(on));
  EXPECT_EQ(driverPort(ordinary), std::nullopt);
  EXPECT_EQ(diagnosticsScript(ordinary), std::nullopt);

  testing::Vars isolated = on;
  isolated["VELDMARK_APP_DATA"] = (dir / "run").string();
  const TestHooks test(testing::snapshot(isolated));
  EXPECT_EQ(driverPort(test), 8790);
  EXPECT_EQ(diagnosticsScript(test), "window.__diag = 7;");

  // The script file is still readable here; the unusable port alone turns the script off.
  isolated["VELDMARK_APP_DRIVER_PORT"] = "port";
  EXPECT_EQ(diagnosticsScript(TestHooks(testing::snapshot(isolated))), std::nullopt)
      << "no script without the endpoint";
  isolated["VELDMARK_APP_DRIVER_PORT"] = "0";
  isolated["VELDMARK_APP_DRIVER_DIAG"] = (dir / "missing.js").string();
  // Port 0 counts as set, which callers must tell apart from no port at all. The script is absent
  // below only because its file is missing.
  EXPECT_EQ(driverPort(TestHooks(testing::snapshot(isolated))), 0);
  EXPECT_EQ(diagnosticsScript(TestHooks(testing::snapshot(isolated))), std::nullopt);
  // A file far larger than any script, or a pipe in its place, is not read.
  qm::testing::write_file(dir / "huge.js", std::string(kDiagnosticsScriptLimit + 1, ' '));
  isolated["VELDMARK_APP_DRIVER_DIAG"] = (dir / "huge.js").string();
  EXPECT_EQ(diagnosticsScript(TestHooks(testing::snapshot(isolated))), std::nullopt);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // code that simply opened the path would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);
  isolated["VELDMARK_APP_DRIVER_DIAG"] = (dir / "pipe.js").string();
  EXPECT_EQ(diagnosticsScript(TestHooks(testing::snapshot(isolated))), std::nullopt);
}

}  // namespace
}  // namespace qm::desktop::automation
