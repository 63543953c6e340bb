/*
 * Decides whether update checks can run, fetches one version record at a time and reports the
 * outcome. A check goes from the address refusal through the reader to the judgement of the body;
 * while the object lives, each of these ways ends in finished(), which clears the running state
 * and picks a notification or a dialog. Timer and callbacks share a liveness token, so late ones
 * do nothing after destruction. start() comes first: until it sets the controller flag, requested
 * checks and the schedule do nothing.
 */
#include "core/updates/updates.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/files/read_file.h"
#include "core/platform/desktop.h"
#include "core/settings/settings_store.h"
#include "core/shell/shell_ui.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;

// Spaces and tabs only: the entries' line breaks are their own.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two digit strings as numbers of any length.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer number is the larger: "0099" becomes "99" and ranks below
  // "100". At equal length text order is numeric order, so nothing is converted and nothing can
  // overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

double seconds(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

UpdateDecision decideUpdates(std::string_view key, std::string_view feed, bool isolated,
                             const std::optional<std::string>& feedOverride) {
  // Outside an isolated run the override does not exist.
  const std::optional<std::string> override = isolated ? feedOverride : std::nullopt;
  // An isolated run without an override gets no controller, even when the build has a feed of its
  // own.
  if (isolated && !override) return {};
  if (trimBlanks(key).empty()) return {};
  const std::string_view bundled = trimBlanks(feed);
  if (bundled.empty() && !override) return {};
  UpdateDecision d;
  d.controller = true;
  d.checkNow = override.has_value();
  d.feed = override ? *override : std::string(bundled);
  return d;
}

std::string UpdateOutcome::traceText() const {
  switch (kind) {
    case Kind::found:
      return "found " + version + " build " + build;
    case Kind::none:
      return "none";
    case Kind::error:
      break;
  }
  return "error " + error;
}

UpdateOutcome judgeFeed(std::string_view body, std::string_view ownBuild) {
  // The outcome starts as an error, so the early returns below need only set the text.
  UpdateOutcome out;
  // With exceptions turned off, malformed text gives a discarded value, which the next test
  // catches.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    out.error = "The update record is not a JSON object.";
    return out;
  }
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string() || version->get<std::string>().empty()) {
    out.error = "The update record names no version.";
    return out;
  }
  const auto build = json.find("build");
  if (build == json.end() || !build->is_string() || !allDigits(build->get<std::string>())) {
    out.error = "The update record's build is not a number.";
    return out;
  }
  if (const auto url = json.find("url"); url != json.end()) {
    // Only the comparison uses the lowercased copy; the address is stored as written, since its
    // path may depend on case.
    if (!url->is_string() || !lower(url->get<std::string>()).starts_with("https://")) {
      out.error = "The update record's page is not an https address.";
      return out;
    }
    out.url = url->get<std::string>();
  }
  out.version = version->get<std::string>();
  out.build = build->get<std::string>();
  // An own build that is not a number counts as 0, so a record with build "120" is then found,
  // while one with build "0" is not.
  const std::string own = allDigits(ownBuild) ? std::string(ownBuild) : "0";
  out.kind =
      compareNumbers(out.build, own) > 0 ? UpdateOutcome::Kind::found : UpdateOutcome::Kind::none;
  return out;
}

std::optional<std::string> refuseFeed(std::string_view url, bool isolated) {
  if (url.empty()) return "No update feed address is set.";
  const std::string u = lower(url);
  if (u.starts_with("https://")) return std::nullopt;
  if (isolated) {
    if (u.starts_with("file:")) return std::nullopt;
    for (const char* host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                             "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
      if (u.starts_with(host)) return std::nullopt;
    }
  }
  return "The update feed is not an https address: " + std::string(url);
}

FeedReader::Result FileFeedReader::readNow(const std::string& url) {
  std::string path;
  if (url.starts_with("file://")) {
    path = url.substr(7);
  } else if (url.starts_with("file:")) {
    path = url.substr(5);
  } else {
    return {std::nullopt, "Not a file address: " + url};
  }
  FileFailure failure;
  auto body = readFileBounded(path, kLimit, &failure);
  if (body) return {std::move(*body), {}};
  if (failure.error == EFBIG) return {std::nullopt, "The update record is larger than 64 KiB."};
  return {std::nullopt, path + ": " + std::strerror(failure.error)};
}

void FileFeedReader::read(const std::string& url, std::function<void(Result)> done) {
  // The file is read here, while the capture is built; only the delivery of the result waits for
  // the executor.
  executor_->post([result = readNow(url), done = std::move(done)] { done(result); });
}

Updates::Updates(Setup setup) : setup_(std::move(setup)) {}

Updates::~Updates() {
  *alive_ = false;
  timer_.cancel();
}

void Updates::start() {
  if (controller_) return;
  const TestHooks& hooks = *setup_.hooks;
  const auto decision = decideUpdates(setup_.key, setup_.feed, hooks.isolated(),
                                      hooks.value("VELDMARK_APP_FEED_URL"));
  if (!decision.controller) return;
  controller_ = true;
  feedUrl_ = decision.feed;
  // check() stores its time at once, so scheduleFromLast() then finds a fresh check and only sets
  // the timer.
  if (decision.checkNow) check(false);
  if (automaticChecks()) scheduleFromLast();
}

bool Updates::automaticChecks() const {
  return setup_.store->boolean("automaticallyCheckForUpdates").value_or(true);
}

void Updates::setAutomaticChecks(bool on) {
  setup_.store->set("automaticallyCheckForUpdates", on);
  timer_.cancel();
  if (on && controller_) scheduleFromLast();
}

void Updates::checkForUpdates() {
  if (controller_) check(true);
}

void Updates::scheduleFromLast() {
  const auto last = setup_.store->number("lastUpdateCheck");
  const double now = seconds(setup_.executor->wallNow());
  const double interval = std::chrono::duration<double>(kInterval).count();
  // Times are in seconds, the interval 86400. A check 90000 s old runs again now; one 72000 s old
  // leaves 14400 s to wait. A stored time in the future, as after the clock was set back, also
  // checks now, since the wait would otherwise exceed a day.
  if (!last || now - *last >= interval || now < *last) {
    if (!checking_) check(false);
    schedule(kInterval);
    return;
  }
  schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(interval - (now - *last))));
}

void Updates::schedule(std::chrono::nanoseconds delay) {
  timer_.cancel();
  // The token expires with the object's members; the callback tests that before it touches
  // anything through this.
  std::weak_ptr<bool> alive = alive_;
  timer_ = setup_.executor->postAfter(delay, [this, alive] {
    if (!alive.lock()) return;
    // The setting is read again when the timer fires. If it is off by then, the chain ends here
    // because no new timer is set.
    if (!automaticChecks()) return;
    if (!checking_) check(false);
    schedule(kInterval);
  });
}

void Updates::check(bool userInitiated) {
  if (checking_) {
    // A request during a silent check turns that check into one that answers in a dialog; a later
    // silent request cannot undo this.
    userWaiting_ = userWaiting_ || userInitiated;
    return;
  }
  checking_ = true;
  userWaiting_ = userInitiated;
  // The time is stored before the outcome is known, so a failed check also counts and the schedule
  // does not retry it early.
  setup_.store->set("lastUpdateCheck", seconds(setup_.executor->wallNow()));
  std::weak_ptr<bool> alive = alive_;
  if (auto refused = refuseFeed(feedUrl_, setup_.hooks->isolated())) {
    UpdateOutcome outcome;
    outcome.error = *refused;
    // Posted instead of called directly, so a refusal takes the same deferred way to finished() as
    // a file read.
    setup_.executor->post([this, alive, outcome] {
      if (alive.lock()) finished(outcome);
    });
    return;
  }
  setup_.reader->read(feedUrl_, [this, alive](FeedReader::Result result) {
    if (!alive.lock()) return;
    UpdateOutcome outcome;
    if (result.body) {
      outcome = judgeFeed(*result.body, setup_.build);
    } else {
      outcome.error = result.error;
    }
    finished(outcome);
  });
}

void Updates::finished(const UpdateOutcome& outcome) {
  // Both flags are reset before anything is shown, so a check requested from the notification or
  // dialog code starts afresh and does not join this finished one.
  checking_ = false;
  const bool asked = userWaiting_;
  userWaiting_ = false;
  setup_.hooks->trace("update", outcome.traceText());
  const std::string available = "Quillmere " + outcome.version + " is available.";
  if (!asked) {
    if (outcome.kind == UpdateOutcome::Kind::found && setup_.notify) {
      setup_.notify(available, outcome.url);
    }
    return;
  }
  if (!setup_.ui) return;
  Alert alert;
  std::function<void(int)> answered;
  switch (outcome.kind) {
    case UpdateOutcome::Kind::found:
      alert.message = available;
      if (outcome.url) {
        // The handler below goes by position: button 0 is the one that opens the page. Without an
        // address the handler stays empty.
        alert.buttons = {"Open Page", "OK"};
        // Captures the desktop pointer and a copy of the address, not this, so the answer may come
        // after the checker is gone as long as the desktop still exists.
        answered = [desktop = setup_.desktop, url = *outcome.url](int button) {
          if (button == 0 && desktop) desktop->open_url(url);
        };
      }
      break;
    case UpdateOutcome::Kind::none:
      alert.message = "Quillmere is up to date.";
      break;
    case UpdateOutcome::Kind::error:
      alert.message = "The update check failed.";
      alert.informative = outcome.error;
      alert.warning = true;
      break;
  }
  setup_.ui->present(alert, nullptr, std::move(answered));
}

}  // namespace qm::desktop
