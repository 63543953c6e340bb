// The automation endpoint in the running app, with the fixture front-end and
// the real server, driven through the test client: when it listens, what its
// operations do to the app, and how it treats requests that are not a test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/main/app_run.h"
#include "tests/support/driver_client.h"
#include "tests/support/held_port.h"
#include "tests/support/x_input.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::eventually;
using testing::AppRun;
using testing::DriverClient;
using testing::waitWithin;

// The app's exit status after the endpoint's "quit", with its server gone.
void quitThroughTheEndpoint(const DriverClient& client, pid_t app, pid_t server) {
  // The reply comes back before the process ends, so the exit is awaited separately below. A run
  // that dies by a signal has no exit status, hence the WIFEXITED check before WEXITSTATUS is
  // read.
  EXPECT_EQ(client.op("quit"), json::parse(R"({"ok":true})"));
  const auto status = waitWithin(app, 30s);
  ASSERT_TRUE(status) << "the app did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Signal 0 delivers nothing and only asks whether the pid exists, so a nonzero result means the
  // server process is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0; })) << "its server is gone";
}

// The app with its endpoint on a port of the system's choosing, up and
// showing its first page with the server running.
struct DrivenApp {
  AppRun run;
  pid_t app = -1;
  pid_t server = -1;
  // Empty until start() knows the port and the token. Tests dereference it only after asserting
  // that start() succeeded.
  std::optional<DriverClient> client;

  ::testing::AssertionResult start(const testing::Vars& extra = {}) {
    // The caller's variables go in first and the port after them, so a test cannot override the
    // port by accident. Both must be in place before run.start(), which launches the app with
    // them.
    run.extra = extra;
    run.extra["VELDMARK_APP_DRIVER_PORT"] = "0";
    app = run.start();
    // The steps depend on each other: the port the system chose is learnt from the running app,
    // the token from the run's data folder, and only a client with both can ask whether the app is
    // ready. Each failure carries the trace, since the app's own log is the best hint at where the
    // launch stopped.
    const auto port = listeningPort(run);
    if (!port || *port == 0) return ::testing::AssertionFailure() << "no port\n" << run.trace();
    const auto token = DriverClient::tokenOf(run.data);
    if (!token) return ::testing::AssertionFailure() << "no token file\n" << run.trace();
    client.emplace(*port, *token);
    if (!client->waitUntilReady())
      return ::testing::AssertionFailure() << "not ready\n" << run.trace();
    // Looked up last, when the app has reported itself ready; quitThroughTheEndpoint later checks
    // that this very process is gone.
    server = testing::runningServer(run, app);
    return ::testing::AssertionSuccess();
  }
};

// Runs a script and folds each failure into a string, so that a comparison prints the reason and a
// polling loop just sees an unequal value and tries again. A script that throws gives "error: "
// and the message; a missing reply gives "<no reply>".
json value(const DriverClient& client, const std::string& js, int window = 0) {
  const auto reply = client.op("eval", {{"js", js}, {"window", window}});
  if (!reply) return "<no reply>";
  if (reply->value("ok", false) != true) return "error: " + reply->value("error", "?");
  return (*reply)["value"];
}

TEST(AutomationProcess, AnOrdinaryLaunchNeverListens) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  testing::XInput input;
  ASSERT_TRUE(input.ok());
  AppRun run;
  // A fixed number instead of "0", because the test must know in advance which port to knock on.
  const int port = testing::freePort();
  qm::testing::TempDir dir;
  qm::testing::write_file(dir / "diag.js", "window.__diag = 7;");
  // Both endpoint variables are set as in a driven run. The data folder variable, filtered out
  // below, is the one thing missing, so its absence is what must keep the endpoint down.
  run.extra = {{"VELDMARK_APP_DRIVER_PORT", std::to_string(port)},
               {"VELDMARK_APP_DRIVER_DIAG", (dir / "diag.js").string()}};
  // Without the isolating variable: the user's own folders (the fixture's home).
  std::vector<std::string> env;
  // run.start() would launch with the full environment, so the test copies run.env() without that
  // entry and spawns the app itself.
  for (const auto& e : run.env()) {
    if (!e.starts_with("VELDMARK_APP_DATA=")) env.push_back(e);
  }
  // These pointers refer to the characters inside env's strings, so env must stay unchanged until
  // the spawn has returned. The closing null marks the end of the list for posix_spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QM_APP_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t app = -1;
  ASSERT_EQ(::posix_spawn(&app, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // Its window shows once the launch ran, the endpoint's step included.
  ASSERT_TRUE(eventually([&] { return input.find("Quillmere").has_value(); }));
  // raw() yields a value even for a connection closed without a reply, namely an empty string.
  // Having no value therefore shows more than a refusal: nobody took the request and closed it
  // within the 5 seconds.
  EXPECT_FALSE(DriverClient(static_cast<std::uint16_t>(port), "").raw("x", 5s).has_value())
      << "something listens on the port";
  // Neither the trace nor the token file may appear in the run's folder, since this launch was
  // never told about it.
  EXPECT_FALSE(fs::exists(run.data / "supervisor-trace.log"));
  EXPECT_FALSE(fs::exists(run.data / "automation-token"));
  ::kill(app, SIGTERM);
  const auto status = waitWithin(app, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(AutomationProcess, AHeldPortIsTracedAsAFailureAndTheAppRunsOn) {
  // A port another socket holds: the endpoint stays down and the app runs on.
  testing::HeldPort held;
  ASSERT_NE(held.port(), 0);
  AppRun run;
  run.extra = {{"VELDMARK_APP_DRIVER_PORT", "+" + std::to_string(held.port())}};
  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] { return committed(run, "/"); })) << run.trace();
  // Exactly one line is expected, so a second attempt at listening that left its own trace would
  // fail here too.
  const auto lines = run.traced("driver");
  ASSERT_EQ(lines.size(), 1u) << run.trace();
  EXPECT_TRUE(lines[0].starts_with("failed: ")) << lines[0];
  EXPECT_NE(lines[0].find("in use"), std::string::npos) << lines[0];
  // With the endpoint down there is no "quit" operation to send, so the app is ended through its
  // own action.
  run.activate("quit");
  const auto status = waitWithin(app, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(AutomationProcess, StateGotoEvalMenuAndQuitDriveTheApp) {
  qm::testing::TempDir dir;
  qm::testing::write_file(dir / "diag.js", "window.__diag = 7;");
  DrivenApp driven;
  ASSERT_TRUE(driven.start({{"VELDMARK_APP_DRIVER_DIAG", (dir / "diag.js").string()}}));
  const AppRun& run = driven.run;
  const DriverClient& client = *driven.client;

  const json state = client.state();
  EXPECT_EQ(state["phase"], "running");
  EXPECT_EQ(state["base"], run.page(""));
  ASSERT_EQ(state["windows"].size(), 1u);
  // The json type keeps object keys sorted, so the expected list is alphabetical and not in the
  // order the app writes them. The comparison is exact: a field added to or removed from a
  // window's state must be changed here as well.
  json keys = json::array();
  for (const auto& [k, v] : state["windows"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, json::parse(R"(["firstResponder","index","isKey","loaded","loading",
      "overlayVisible","title","url","zoom"])"));
  EXPECT_EQ(state["windows"][0]["index"], 0);
  EXPECT_EQ(state["windows"][0]["url"], run.page("/"));

  // The menu first: on the first page there is no way back.
  EXPECT_EQ(client.op("menu", {{"path", {"Go", "Back"}}}),
            json::parse(R"({"ok":false,"error":"\"Back\" is disabled"})"));
  EXPECT_EQ(client.op("menu", {{"path", {"View", "Zoom In"}}}),
            json::parse(R"({"ok":true,"performed":"View > Zoom In"})"));
  // Polled, as the menu's reply only says that the item was performed. One step from the normal
  // size gives 1.1.
  EXPECT_TRUE(eventually([&] { return client.state()["windows"][0]["zoom"] == 1.1; }))
      << client.state().dump();
  EXPECT_EQ(client.op("menu", {{"path", {"View", "Actual Size"}}})->value("ok", false), true);

  // Scripts.
  struct Case {
    std::string js;
    json value;
  };
  // The scripts run as the body of an async function, so "return" and "await" work at the top
  // level. Values JSON can carry come back as they are. NaN or a function comes back as its string
  // form, and one NaN turns its whole array into text: [1, NaN] gives "1,NaN". An undefined member
  // is dropped from an object but becomes null in an array.
  for (const Case& c : std::vector<Case>{
           {"return 1+1", 2},
           {"return document.title", "home \u00b7 Quillmere"},
           {"return;", nullptr},
           {"await new Promise((r) => setTimeout(r, 300)); return 'later';", "later"},
           {"return NaN", "NaN"},
           {"return () => 1", "() => 1"},
           {"return [1, NaN]", "1,NaN"},
           {"return [1, 'x', {a: null}]", json::parse(R"([1,"x",{"a":null}])")},
           {"return [{a: 1, b: undefined}, undefined]", json::parse(R"([{"a":1},null])")},
           {"return window.__diag", 7},
       }) {
    SCOPED_TRACE(c.js);
    EXPECT_EQ(value(client, c.js), c.value);
  }
  // A throwing script is a normal reply with "ok" false, and the page's own message has to survive
  // in the error text.
  const auto thrown = client.op("eval", {{"js", "throw new Error('driven boom')"}});
  ASSERT_TRUE(thrown);
  EXPECT_EQ((*thrown)["ok"], false);
  EXPECT_NE(thrown->value("error", "").find("driven boom"), std::string::npos) << thrown->dump();

  // A load answers at once; the page then shows the path.
  EXPECT_EQ(client.op("goto", {{"path", "/workstreams"}}), json::parse(R"({"ok":true})"));
  // While the load is under way, value() may still give the old path or an error string; both
  // compare unequal and the loop goes on.
  EXPECT_TRUE(
      eventually([&] { return value(client, "return location.pathname") == "/workstreams"; }));
  EXPECT_EQ(value(client, "return window.__diag"), 7) << "every new page runs the script";

  // A waiting script does not hold up another request.
  std::optional<json> slow;
  std::thread waiting([&] {
    slow = client.op("eval", {{"js", "await new Promise((r) => setTimeout(r, 1500)); return 1;"}});
  });
  const auto quick = client.op("state");
  const bool slowDoneFirst = slow.has_value();
  waiting.join();
  EXPECT_TRUE(quick && (*quick)["ok"] == true);
  EXPECT_FALSE(slowDoneFirst) << "state waited for the script";
  // The slow script still gets its own full reply after another request was served in between.
  EXPECT_EQ(slow, json::parse(R"({"ok":true,"value":1})"));

  quitThroughTheEndpoint(client, driven.app, driven.server);
}

// The width and height a PNG file's header gives.
std::pair<int, int> pngSize(const fs::path& file) {
  // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length and its type at
  // offset 12. Width and height follow at 16 and 20, so 24 bytes are enough.
  std::ifstream in(file, std::ios::binary);
  unsigned char b[24] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  // A missing file reads 0 bytes and a truncated one fewer than 24; both give {0, 0}, as does a
  // file whose first chunk is not IHDR.
  if (in.gcount() != 24 || std::string(reinterpret_cast<char*>(b + 12), 4) != "IHDR") return {0, 0};
  // PNG stores numbers with the highest byte first: the bytes 00 00 03 20 give 3 * 256 + 32 = 800.
  auto be32 = [&](int at) {
    return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
  };
  return {be32(16), be32(20)};
}

// In the app itself: a page that opens a tab of its own and a refused pop-up
// as it loads, then starts two downloads by script, gets both, each beside
// what the Downloads folder holds.
TEST(AutomationProcess, APageThatOpensATabGetsItsDownloads) {
  // Declared well before start(), because the run's home has to be furnished first: the folder,
  // the file that names it as the Downloads folder, and the file already in it.
  DrivenApp driven;
  const fs::path downloads = driven.run.home.home / "Fetched";
  fs::create_directories(downloads);
  fs::create_directories(driven.run.home.config);
  qm::testing::write_file(driven.run.home.config / "user-dirs.dirs",
                          "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
  // Takes the name of one of the downloads, which must then land as "data 2.bin".
  qm::testing::write_file(downloads / "data.bin", "already here");
  ASSERT_TRUE(driven.start());
  const DriverClient& client = *driven.client;
  // Decoded, the page is asked to open /r/newtab and a pop-up on port 9 of this machine, and to
  // click "octet@500" and "escape@2000". The values are percent-encoded so that their slashes,
  // colons and @ signs stay inside the query.
  const std::string page =
      "/?fixture-open=%2Fr%2Fnewtab&fixture-open=http%3A%2F%2F127.0.0.1%3A9%2Fpopup.html"
      "&fixture-click=octet%40500&fixture-click=escape%402000";
  ASSERT_EQ(client.op("goto", {{"path", page}}), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(eventually([&] {
    return fs::exists(downloads / "data 2.bin") && fs::exists(downloads / "escape.bin") &&
           driven.run.traced("download").size() >= 2;
  })) << driven.run.trace();
  // The new download must neither replace nor extend the older file.
  EXPECT_EQ(qm::testing::read_file(downloads / "data.bin"), "already here");
  quitThroughTheEndpoint(client, driven.app, driven.server);
}

TEST(AutomationProcess, SnapshotsAndResizeMeasureThePageArea) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  testing::XInput input;
  ASSERT_TRUE(input.ok());
  DrivenApp driven;
  ASSERT_TRUE(driven.start());
  const DriverClient& client = *driven.client;
  // Pictures go only into the run's own folders.
  const fs::path dir = driven.run.data / "pictures";
  fs::create_directories(dir);

  const fs::path file = dir / "page.png";
  const auto shot = client.op("snapshot", {{"path", file.string()}});
  ASSERT_TRUE(shot && (*shot)["ok"] == true) << (shot ? shot->dump() : "no reply");
  // The size is read from the file itself, so the reply's "size" is checked against what was
  // really written.
  const auto [w, h] = pngSize(file);
  EXPECT_EQ((*shot)["size"], std::to_string(w) + "x" + std::to_string(h));
  // innerWidth counts CSS pixels and the picture device pixels, hence the ratio. Equality means
  // that the picture holds the page area alone, without the menu bar.
  EXPECT_EQ(value(client, "return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio]"),
            json::array({w, h}));
  // With an error code the copy for the artifacts folder cannot throw, and its failure does not
  // fail the test.
  std::error_code ec;
  fs::create_directories(QM_UI_ARTIFACTS, ec);
  fs::copy_file(file, fs::path(QM_UI_ARTIFACTS) / "automation-web-view.png",
                fs::copy_options::overwrite_existing, ec);

  // The parent folder does not exist. The reply must carry the system's text for ENOENT, and the
  // app must not create the folder to make the write succeed.
  EXPECT_EQ(client.op("snapshot", {{"path", (dir / "missing/page.png").string()}}),
            json({{"ok", false}, {"error", std::system_category().message(ENOENT)}}));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "only the first picture, no temporary file";

  // Nowhere else, also not through a link inside the run's folder.
  qm::testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), driven.run.data / "out");
  // Four ways out: a plain path elsewhere, a link inside the data folder that points elsewhere,
  // ".." steps and a relative path. From data/pictures, "../../page.png" climbs to the parent of
  // the data folder, which is why that place is checked afterwards.
  for (const fs::path& outside : {elsewhere / "page.png", driven.run.data / "out/page.png",
                                  dir / "../../page.png", fs::path("page.png")}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(client.op("snapshot", {{"path", outside.string()}}),
              json({{"ok", false},
                    {"error", "the path must lie in the run's data or snapshot folder"}}));
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_FALSE(fs::exists(driven.run.data.parent_path() / "page.png"));

  EXPECT_EQ(client.op("resize", {{"width", 800}, {"height", 600}}), json::parse(R"({"ok":true})"));
  // Read at once and without polling: "resize" has to reply only when the page already has its new
  // size.
  EXPECT_EQ(value(client, "return [innerWidth, innerHeight]"), json::parse("[800, 600]"));
  const auto small = client.op("snapshot", {{"path", (dir / "small.png").string()}});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["size"], "800x600");
  // Centred on the 1920 x 1200 screen of the test's display.
  std::optional<testing::WindowBox> box;
  // The middle of the screen is 960, 600. A window 800 wide is centred at x = 560, and 559 or 561
  // pass too, which leaves room for odd sizes and integer halves. The box is kept outside the
  // lambda for the failure message.
  ASSERT_TRUE(eventually([&] {
    box = input.find("home");
    return box && std::abs(box->x + box->width / 2 - 960) <= 1 &&
           std::abs(box->y + box->height / 2 - 600) <= 1;
  })) << (box ? std::to_string(box->x) + "," + std::to_string(box->y) + " " +
                    std::to_string(box->width) + "x" + std::to_string(box->height)
              : "no window");
  quitThroughTheEndpoint(client, driven.app, driven.server);
}

TEST(AutomationProcess, RequestsFromWebPagesAndIncompleteRequestsGetNoReply) {
  DrivenApp driven;
  ASSERT_TRUE(driven.start());
  const AppRun& run = driven.run;
  const DriverClient& client = *driven.client;
  const std::string hostOnly = "Host: 127.0.0.1:" + std::to_string(client.port()) + "\r\n";
  // The Host and the token, as every test request carries them.
  const std::string host = hostOnly + "Authorization: Bearer " + client.token() + "\r\n";

  // Headers only: the error-only reply once the blank line is in.
  const auto headersOnly = client.raw("GET /anything HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_TRUE(headersOnly);
  EXPECT_EQ(testing::replyBody(*headersOnly),
            R"({"error":"expected a JSON object with an \"op\""})");
  EXPECT_TRUE(headersOnly->starts_with("HTTP/1.1 200 OK\r\n")) << *headersOnly;

  // Two requests on one connection: only the first is answered.
  const std::string body = R"({"op":"fly"})";
  // Both requests go out in one write. If the second were answered, its reply would follow the
  // first in the bytes read and the body would no longer match.
  const auto two = client.raw(client.requestBytes(body) + client.requestBytes(R"({"op":"state"})"));
  ASSERT_TRUE(two);
  EXPECT_EQ(testing::replyBody(*two), R"({"error":"unknown op fly","ok":false})");

  // In turn: an Origin header, a foreign Host, a negative length, and a body that ends long before
  // the promised 100 bytes. The last two carry the right Host and token, so only their length can
  // be at fault.
  for (const std::string& refused : std::vector<std::string>{
           "POST / HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: "
           "15\r\n\r\n{\"op\":\"state\"}",
           "POST / HTTP/1.1\r\nHost: evil.example:" + std::to_string(client.port()) +
               "\r\nContent-Length: 15\r\n\r\n{\"op\":\"state\"}",
           "POST / HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n{}",
           "POST / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"op\"",
       }) {
    SCOPED_TRACE(refused);
    const auto reply = client.raw(refused);
    // A value says that the connection was closed; the empty string says that nothing was sent
    // before that.
    ASSERT_TRUE(reply) << "the connection was not closed";
    EXPECT_EQ(*reply, "");
  }
  // Without the run's token, with another one, or without a Host: no reply.
  const std::string state = R"({"op":"state"})";
  const std::string length = "Content-Length: " + std::to_string(state.size()) + "\r\n\r\n";
  for (const std::string& refused : std::vector<std::string>{
           DriverClient(client.port(), "").requestBytes(state),
           DriverClient(client.port(), std::string(64, '0')).requestBytes(state),
           "POST / HTTP/1.1\r\n" + hostOnly + length + state,
           "POST / HTTP/1.1\r\nAuthorization: Bearer " + client.token() + "\r\n" + length + state,
       }) {
    SCOPED_TRACE(refused);
    const auto reply = client.raw(refused);
    ASSERT_TRUE(reply) << "the connection was not closed";
    EXPECT_EQ(*reply, "");
  }
  // The first count is made up of the Origin, the foreign Host and the missing Host; the second of
  // the empty token, the wrong one and the absent header. The first two requests lack a token as
  // well yet count as web pages, so that check comes before the token's.
  const auto driverLines = run.traced("driver");
  EXPECT_EQ(std::count(driverLines.begin(), driverLines.end(), "refused a request from a web page"),
            3);
  EXPECT_EQ(
      std::count(driverLines.begin(), driverLines.end(), "refused a request without the token"),
      3);

  // The token is the app user's alone.
  struct stat st {};
  // The mask keeps the set-id and sticky bits along with the permissions, so 0600 means read and
  // write for the owner and nothing else.
  ASSERT_EQ(::stat((run.data / "automation-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // With every browser window closed there is nothing to select.
  ASSERT_TRUE(run.activateOnWindow(1, "close"));
  // The endpoint must outlive the last window: it goes on answering, with an empty list and no key
  // window.
  ASSERT_TRUE(eventually([&] { return client.state()["windows"] == json::array(); }));
  EXPECT_EQ(client.state()["keyWindow"], nullptr);
  // The script is given, so of the two causes the message names, the window is the one that is
  // missing.
  EXPECT_EQ(client.op("eval", {{"js", "return 1"}}),
            json::parse(R"({"ok":false,"error":"no window or js"})"));
  quitThroughTheEndpoint(client, driven.app, driven.server);
}

}  // namespace
}  // namespace qm::desktop
