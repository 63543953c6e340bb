/*
 * Drives the app through its own windows and turns what it sees into pass or fail records. run()
 * awaits execute(), which polls the server phase, then takes the page, click, clipboard and
 * settings steps in order, and returns early when there is no server or window to test. The steps
 * question the page through evaluate and callAsync, often by way of waitFor, and report through
 * check, which fills checks_. Once execute() returns, run() folds checks_ into report_, writes it
 * out and asks for the quit.
 */
#include "core/selftest/self_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/uuid.h"
#include "core/browser/url_text.h"
#include "core/selftest/self_test_scripts.h"
#include "core/files/atomic_file.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = ServerPhase::Kind;

bool reachable(const ServerPhase& phase) {
  return phase.kind == Kind::running || phase.kind == Kind::external;
}

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// A negative indent gives one compact line, as the log needs. Invalid UTF-8 becomes the
// replacement character, where the library's default would throw.
std::string dump(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Needs a real JSON true: a missing value, null, 1 or "true" does not count, so a page condition
// has to evaluate to a boolean.
bool isTrue(const std::optional<Json>& value) {
  return value && value->is_boolean() && value->get<bool>();
}

// A JavaScript number that is a whole number.
std::optional<std::int64_t> wholeNumber(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Doubles hold every whole number exactly up to 2^53, about 9.007e15, so below this bound the
    // cast loses nothing. 1.0 gives 1, while 1.5 and NaN give no value.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Appends the marker line to a file that must already exist.
void appendMarker(const std::filesystem::path& file, const std::string& marker) {
  // Without O_CREAT a missing file stays missing. The failure is not reported here; liveEdit sees
  // it as a marker that does not appear.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = "\n// " + marker + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted write is retried and a short one continues from done; any other error or a
    // zero result ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

SelfTest::SelfTest(std::shared_ptr<Executor> executor, SelfTestApp& app, SelfTestOptions options)
    : executor_(std::move(executor)), app_(app), options_(std::move(options)) {}

std::string SelfTest::line(std::string_view name, bool ok, const std::optional<Json>& detail) {
  std::string text = "self-test: ";
  text += ok ? "ok  " : "FAIL";
  text += ' ';
  text += name;
  text += ' ';
  if (detail) text += detail->is_string() ? detail->get<std::string>() : dump(*detail);
  return text;
}

// The log line is built first because the record then moves name and detail away. An absent detail
// leaves its key out of the record.
void SelfTest::check(std::string name, bool ok, std::optional<Json> detail) {
  app_.log(line(name, ok, detail));
  Json record = {{"name", std::move(name)}, {"ok", ok}};
  if (detail) record["detail"] = std::move(*detail);
  checks_.push_back(std::move(record));
}

std::int64_t SelfTest::msSince(SteadyTime start) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(executor_->now() - start).count();
}

std::string SelfTest::pageURL(std::string_view path) const {
  return "http://localhost:" + std::to_string(app_.port()) + std::string(path);
}

Task<void> SelfTest::run() {
  std::error_code ec;
  std::filesystem::create_directories(options_.outputDir, ec);
  co_await execute();
  report_["checks"] = checks_;
  bool passed = true;
  for (const Json& record : checks_) passed = passed && isTrue(record.value("ok", Json()));
  report_["passed"] = passed;
  // Sorted keys at every level: the JSON objects here keep their keys sorted.
  (void)replaceFileWhole(options_.outputDir / "report.json", dump(report_, 2) + "\n", 0644);
  // The lambda holds a reference to the app and nothing of this object, so a queued quit does not
  // need SelfTest to be alive.
  executor_->post([&app = app_] { app.quit(); });
}

// Races the page's reply against a timer that completes the same awaited callback with nothing, so
// a timeout and a script error look alike to the caller. Awaiting the task wraps the result in one
// more optional, which is why callers test two levels.
Task<std::optional<Json>> SelfTest::evaluate(std::shared_ptr<SelfTestBrowser> browser,
                                             std::string script) {
  auto timer = std::make_shared<TimerHandle>();
  std::optional<std::optional<Json>> value =
      co_await callback<std::optional<Json>>([&](Completion<std::optional<Json>> done) {
        *timer = executor_->postAfter(kEvaluationLimit, [done] { done(std::nullopt); });
        browser->evaluate(script, [done](std::optional<Json> v) { done(std::move(v)); });
      });
  timer->cancel();
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

Task<std::optional<Json>> SelfTest::callAsync(std::shared_ptr<SelfTestBrowser> browser,
                                              std::string body, Json arguments) {
  auto timer = std::make_shared<TimerHandle>();
  std::optional<std::optional<Json>> value =
      co_await callback<std::optional<Json>>([&](Completion<std::optional<Json>> done) {
        *timer = executor_->postAfter(kEvaluationLimit, [done] { done(std::nullopt); });
        browser->callAsync(body, arguments, [done](std::optional<Json> v) { done(std::move(v)); });
      });
  timer->cancel();
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// Polls about every 100 ms. The deadline is looked at only between probes, so a hanging probe can
// carry the wait past secs: with secs 10, a reply that never comes ends the wait after about 30
// seconds, the evaluation limit. Cancellation also gives false.
Task<bool> SelfTest::waitFor(std::shared_ptr<SelfTestBrowser> browser, std::string condition,
                             double secs) {
  const SteadyTime deadline = executor_->now() + seconds(secs);
  while (executor_->now() < deadline) {
    std::optional<std::optional<Json>> value = co_await evaluate(browser, condition);
    if (value && isTrue(*value)) co_return true;
    const bool stopped = co_await cancelled();
    if (stopped) co_return false;
    co_await sleep(100ms);
  }
  co_return false;
}

Task<void> SelfTest::pictureOfPage(std::shared_ptr<SelfTestBrowser> browser, std::string name) {
  const std::filesystem::path file = options_.outputDir / (name + ".png");
  co_await callback<bool>(
      [&](Completion<bool> done) { browser->pictureOfPage(file, [done] { done(true); }); });
}

Task<void> SelfTest::pictureOfLastWindow(std::string name) {
  co_await sleep(500ms);
  std::shared_ptr<SelfTestBrowser> browser = app_.lastBrowser();
  if (!browser) co_return;
  const std::filesystem::path file = options_.outputDir / (name + ".png");
  co_await callback<bool>(
      [&](Completion<bool> done) { browser->pictureOfWindow(file, [done] { done(true); }); });
}

// Returns the page's own click count, or -1 when the page gave no usable answer, which keeps a
// broken probe apart from 0, a click that did not arrive.
Task<std::int64_t> SelfTest::clickReachesPage(std::shared_ptr<SelfTestBrowser> browser) {
  std::optional<std::optional<Json>> centre =
      co_await callAsync(browser, selftest::clickScript(), Json::object());
  // The size is tested before the elements because indexing past the end of a non-const JSON array
  // would extend it.
  if (!centre || !*centre || !(*centre)->is_array() || (*centre)->size() != 2 ||
      !(**centre)[0].is_number() || !(**centre)[1].is_number())
    co_return -1;
  const double x = (**centre)[0].get<double>(), y = (**centre)[1].get<double>();
  browser->bringForward();
  co_await sleep(300ms);
  browser->click(x, y);
  // A loaded machine can take longer than the pause to deliver the click; a
  // click that comes late is not a lost one.
  (void)co_await waitFor(browser, std::string(selftest::kClickCounted), kClickArrivalSeconds);
  co_await sleep(500ms);
  std::optional<std::optional<Json>> clicks =
      co_await callAsync(browser, std::string(selftest::kClickReadBack), Json::object());
  if (!clicks || !*clicks) co_return -1;
  co_return wholeNumber(**clicks).value_or(-1);
}

// n counts entries, not successes, so picture numbers follow the list: if the second of three has
// no usable address, the files are view-1 and view-3.
Task<void> SelfTest::visitPages(std::shared_ptr<SelfTestBrowser> browser) {
  int n = 0;
  for (const SelfTestPage& page : options_.pages) {
    ++n;
    const std::string url = page.path ? pageURL(*page.path) : std::string();
    const std::optional<UrlText> parsed = UrlText::parse(url);
    // The path is joined straight after the port digits, so one without a leading slash could
    // change the port: 3000 with "1/x" would ask for port 30001. Comparing the parsed port turns
    // such an entry away.
    if (!page.path || !parsed || parsed->port != std::to_string(app_.port())) {
      // No address to go to: the entry fails and the run goes on.
      check("navigates to " + page.entry, false);
      continue;
    }
    browser->navigate(url);
    // Path and query are compared as text, so an entry with a fragment does not match: for "/a#b"
    // the page reports "/a".
    const bool there =
        (co_await waitFor(
             browser,
             "location.pathname + location.search === " + selftest::jsonLiteral(*page.path), 10))
            .value_or(false);
    // A page that was not reached fails its text check at once, without another 15 seconds of
    // waiting.
    if (page.text) {
      bool shows = false;
      if (there)
        shows =
            (co_await waitFor(
                 browser,
                 "document.body.innerText.includes(" + selftest::jsonLiteral(*page.text) + ")", 15))
                .value_or(false);
      check(*page.path + " shows \"" + *page.text + "\"", shows);
    } else {
      check("navigates to " + *page.path, there);
    }
    co_await sleep(1500ms);
    co_await pictureOfPage(browser, "view-" + std::to_string(n));
  }
}

Task<void> SelfTest::liveEdit(std::shared_ptr<SelfTestBrowser> browser,
                              const SelfTestLiveEdit& live) {
  browser->navigate(pageURL(live.page));
  co_await waitFor(browser, "location.pathname === " + selftest::jsonLiteral(live.page), 10);
  co_await sleep(1500ms);
  const auto unix =
      std::chrono::duration_cast<std::chrono::seconds>(executor_->wallNow().time_since_epoch())
          .count();
  // Wall-clock seconds set this marker apart from those of earlier runs, since nothing here
  // removes the line again. A run at 1700000000 writes live_edit_1700000000.
  const std::string marker = "live_edit_" + std::to_string(unix);
  const SteadyTime written = executor_->now();
  appendMarker(live.file, marker);
  const bool shows =
      (co_await waitFor(
           browser, "document.body.innerText.includes(" + selftest::jsonLiteral(marker) + ")", 15))
          .value_or(false);
  check("an edit on disk appears in the open page", shows, Json{{"ms", msSince(written)}});
  co_await pictureOfPage(browser, "live-edit");
}

// The old text has to be read before the page overwrites it. The script's own result is not looked
// at; what the app reads back decides the check.
Task<void> SelfTest::clipboard(std::shared_ptr<SelfTestBrowser> browser) {
  std::optional<std::optional<std::string>> kept = co_await callback<std::optional<std::string>>(
      [&](Completion<std::optional<std::string>> done) {
        app_.readClipboard([done](std::optional<std::string> text) { done(std::move(text)); });
      });
  const std::string text = "Quillmere self-test " + upper(base::new_uuid_v4());
  Json arguments = Json::object();
  arguments["text"] = text;
  co_await callAsync(browser, std::string(selftest::kClipboardWrite), std::move(arguments));
  std::optional<std::optional<std::string>> now = co_await callback<std::optional<std::string>>(
      [&](Completion<std::optional<std::string>> done) {
        app_.readClipboard([done](std::optional<std::string> t) { done(std::move(t)); });
      });
  check("clipboard write after an await", now && *now && **now == text);
  // A clipboard without text and a first read that gave no answer both arrive here as an empty
  // optional, which just empties the clipboard.
  app_.resetClipboard(kept ? *kept : std::nullopt);
}

Task<void> SelfTest::settingsWindow() {
  app_.showSettings();
  co_await sleep(700ms);
  std::shared_ptr<SelfTestWindow> window = app_.settingsWindow();
  if (!window) {
    check("settings window opens", false);
    co_return;
  }
  const std::filesystem::path file = options_.outputDir / "settings.png";
  co_await callback<bool>(
      [&](Completion<bool> done) { window->picture(file, [done] { done(true); }); });
  // The size is read while the window is still open. A content area of 640 by 480 passes and is
  // logged as "640x480"; 640 by 399 fails.
  const int w = window->width(), h = window->height();
  check("settings window opens", w >= 500 && h >= 400,
        Json{{"size", std::to_string(w) + "x" + std::to_string(h)}});
  window->close();
}

// The early returns skip the last line, so total_ms is in the report only when the run got through
// all its steps.
Task<void> SelfTest::execute() {
  start_ = executor_->now();
  // Ends on a reachable server or after 90 seconds, and the check below reads the phase afresh to
  // tell these apart. A failed phase without failure details keeps polling.
  for (;;) {
    const ServerPhase phase = app_.phase();
    if (reachable(phase)) break;
    if (executor_->now() - start_ >= 90s) break;
    if (phase.kind == Kind::failed && phase.failure) {
      check("server starts", false, Json(app_.failureMessage(*phase.failure)));
      co_return;
    }
    if (phase.kind == Kind::conflict) {
      co_await pictureOfLastWindow("conflict-overlay");
      check("server starts", false, Json("port conflict: " + app_.summary()));
      co_return;
    }
    const bool stopped = co_await cancelled();
    if (stopped) co_return;
    co_await sleep(100ms);
  }
  check("server starts", reachable(app_.phase()),
        Json{{"ms", msSince(start_)}, {"summary", app_.summary()}});
  if (!reachable(app_.phase())) co_return;

  std::shared_ptr<SelfTestBrowser> browser = app_.lastBrowser();
  if (!browser) {
    // Without a window no page is tested; a pass here would say nothing.
    check("a browser window is open", false);
    co_return;
  }
  if (const ServerPhase phase = app_.phase(); reachable(phase) && phase.health) {
    report_["health"] = Json{{"version", phase.health->version.value_or("")},
                             {"runtime", phase.health->runtime.value_or("")},
                             {"repos", phase.health->repos.value_or(-1)}};
  } else {
    report_.erase("health");
  }

  const bool home =
      (co_await waitFor(browser, std::string(selftest::kHomeReady), 30)).value_or(false);
  check("home page renders", home, Json{{"ms", msSince(start_)}});
  co_await sleep(1500ms);
  co_await pictureOfPage(browser, "home");

  std::optional<std::optional<Json>> bridge = co_await evaluate(browser, selftest::bridgeProbe());
  check("app bridge is present", bridge && isTrue(*bridge));

  const std::optional<std::int64_t> clicks = co_await clickReachesPage(browser);
  const std::int64_t counted = clicks.value_or(-1);
  // Anything but 1 fails: 0 is a click that did not arrive, 2 a doubled one and -1 no usable
  // answer.
  check("a click in the window reaches the page", counted == 1, Json{{"clicks", counted}});

  co_await visitPages(browser);
  if (options_.liveEdit) co_await liveEdit(browser, *options_.liveEdit);
  co_await clipboard(browser);
  co_await settingsWindow();

  std::optional<std::optional<Json>> errors =
      co_await evaluate(browser, std::string(selftest::kErrorReadBack));
  Json list = Json::array();
  if (errors && *errors && (*errors)->is_array()) {
    bool strings = true;
    for (const Json& e : **errors) strings = strings && e.is_string();
    if (strings) list = **errors;
  }
  // The messages are the detail as well, so they reach both the log and the report.
  check("no page errors", list.empty(), list);

  report_["total_ms"] = msSince(start_);
}

}  // namespace qm::desktop
