/*
 * Keeps one tab's page loaded through server phase changes, load failures and web process ends.
 * Control enters from the phase subscription, the view's reports, the tab's requests and two
 * timers, and leads to loadTarget() or a view reload, each followed by the time-out timer.
 * hasLoaded_ ties these together: the commit of an own page sets it, while failures, port moves
 * and a halt clear it, and both the overlay and the retry depend on it. Once closed_ is set, the
 * entry points that could load return at once.
 */
#include "core/browser/page_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/settings/app_settings.h"
#include "core/browser/own_page.h"
#include "core/browser/page_text.h"
#include "core/browser/url_text.h"
#include "core/supervisor/server_controller.h"

namespace qm::desktop {

using Kind = ServerPhase::Kind;

std::string DriverState::json() const {
  nlohmann::json j = {{"title", title},
                      {"url", url ? nlohmann::json(*url) : nlohmann::json(nullptr)},
                      {"loaded", loaded},
                      {"loading", loading},
                      {"overlayVisible", overlayVisible},
                      {"isKey", isKey},
                      {"firstResponder", firstResponder ? nlohmann::json(*firstResponder)
                                                        : nlohmann::json(nullptr)},
                      {"zoom", zoom}};
  // The default error handler throws on invalid UTF-8; replace substitutes U+FFFD, so an odd title
  // or address still yields a report.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// setup.server and setup.view must not be null, and the executor is used unchecked later. Members
// initialise in declaration order: server_ and view_ read setup_, and target_ and port_ read
// server_, so that order in the class must stay. Without settings the zoom stays 1.0.
PageState::PageState(Setup setup, const std::optional<std::string>& url)
    : setup_(std::move(setup)),
      server_(*setup_.server),
      view_(*setup_.view),
      target_(url ? canonical(*url, server_.port()) : server_.baseURL()),
      port_(server_.port()) {
  phase_ = server_.subscribePhase([this](const ServerPhase& p) { phaseChanged(p); });
  if (setup_.settings) {
    zoom_ = setup_.settings->pageZoom.get();
    zoomSub_ = setup_.settings->pageZoom.subscribe([this](const double& z) {
      zoom_ = z;
      view_.setZoom(z);
    });
  }
}

PageState::~PageState() { close(); }

void PageState::close() {
  if (closed_) return;
  // Set before anything is stopped, so a cancellation that view_.stop() reports through failed()
  // is ignored.
  closed_ = true;
  phase_.cancel();
  zoomSub_.cancel();
  retry_.cancel();
  timeout_.cancel();
  view_.stop();
}

void PageState::trace(std::string_view message) const {
  if (setup_.trace) setup_.trace("page", message);
}

bool PageState::usable() const {
  // Asks for the server's present phase, not the delivered one, which may be out of date by the
  // time it arrives.
  const Kind kind = server_.phase().kind;
  return kind == Kind::running || kind == Kind::external;
}

void PageState::applyOverlay(const ServerPhase& phase) {
  const bool blocked = phase.kind == Kind::conflict || phase.kind == Kind::failed;
  // Recorded even without a showOverlay callback, because driverState() reports it.
  overlayShown_ = blocked || !hasLoaded_;
  if (setup_.showOverlay) setup_.showOverlay(overlayShown_);
}

void PageState::phaseChanged(const ServerPhase& delivered) {
  if (closed_) return;
  bool moved = false;
  if (usable() && server_.port() != port_) {
    const std::int64_t from = port_;
    port_ = server_.port();
    const auto page = view_.url();
    if (auto rebased = page ? rebased_page(*page, from, port_) : std::nullopt) {
      target_ = *rebased;
      moved = true;
    } else if (auto rebasedTarget = rebased_page(target_, from, port_)) {
      target_ = *rebasedTarget;
      moved = true;
    }
    // The page on the former port is gone with its server.
    if (moved) hasLoaded_ = false;
  }
  applyOverlay(delivered);
  if (!usable() || halted_) return;
  // A move loads even while the view is busy, since that load was meant for the former port.
  // Otherwise a load in progress is left to finish.
  if (moved || (!hasLoaded_ && !view_.loading())) loadTarget();
}

void PageState::loadTarget() {
  abandoned_ = false;
  view_.load(target_);
  startTimer();
}

void PageState::startTimer() {
  timeout_.cancel();
  timeout_ = setup_.executor->postAfter(setup_.pageTimeout, [this] { timedOut(); });
}

void PageState::timedOut() {
  if (closed_ || !view_.loading()) return;
  // Stopping reports a cancellation, which changes nothing; the failure is the time-out.
  // A load the engine has not begun yet ignores the stop; the retry replaces it.
  view_.stop();
  // Lets retryFired() load although the view may still say it is loading, which happens when the
  // load ignored the stop.
  abandoned_ = true;
  failed(LoadFailure::timedOut());
}

void PageState::committed() {
  if (closed_) return;
  timeout_.cancel();
  abandoned_ = false;
  const auto url = view_.url();
  // A page from elsewhere ends the time-out but does not count as loaded: target_, the overlay and
  // the retry delay stay as they were.
  if (!url || !is_internal(*url, server_.port())) return;
  hasLoaded_ = true;
  retryDelay_ = 1.0;
  target_ = *url;
  applyOverlay(server_.phase());
  const auto parsed = UrlText::parse(*url);
  trace("committed " + (parsed && !parsed->path.empty() ? parsed->path : std::string("/")));
}

void PageState::failed(const LoadFailure& failure) {
  if (closed_) return;
  if (failure.kind == LoadFailure::Kind::cancelled || failure.kind == LoadFailure::Kind::policy) {
    return;
  }
  if (hasLoaded_ && failure.kind != LoadFailure::Kind::urlLoading) return;
  timeout_.cancel();
  // The retry goes to the own address that failed, not the earlier target; a failing address from
  // elsewhere leaves target_ alone.
  if (failure.failingURL && is_internal(*failure.failingURL, server_.port())) {
    target_ = canonical(*failure.failingURL, server_.port());
  }
  // Cleared before applyOverlay(), which reads it to decide whether to cover the view.
  hasLoaded_ = false;
  applyOverlay(server_.phase());
  trace("failed " + failure.domain + " " + std::to_string(failure.code));
  scheduleRetry();
}

void PageState::scheduleRetry() {
  // A further failure while a retry is pending neither restarts the timer nor doubles the delay.
  if (retryScheduled_) return;
  retryScheduled_ = true;
  const double delay = retryDelay_;
  retryDelay_ = std::min(kLongestRetry, 2 * delay);
  retry_ = setup_.executor->postAfter(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
      [this] { retryFired(); });
}

void PageState::retryFired() {
  if (closed_) return;
  // Cleared before loading, so a failure of this load can schedule the next retry. If the server
  // is not usable now, no new retry is set; the next usable phase delivery loads instead.
  retryScheduled_ = false;
  if (usable() && !halted_ && !hasLoaded_ && (!view_.loading() || abandoned_)) loadTarget();
}

// Grants a reload, or halts the tab, by a sliding window of reload times. Ends at 0, 10, 20 and 30
// s halt on the fourth; had the fourth come at 60 s, the entry from 0 would have been dropped and
// the reload granted.
bool PageState::takeReload(std::string_view reason) {
  const SteadyTime now = setup_.executor->now();
  while (!reloads_.empty() && now - reloads_.front() >= kReloadWindow) reloads_.pop_front();
  if (reloads_.size() < static_cast<std::size_t>(kReloadBudget)) {
    reloads_.push_back(now);
    return true;
  }
  halted_ = true;
  timeout_.cancel();
  if (setup_.pageLog) {
    setup_.pageLog({{"kind", "web process ended"},
                    {"message", std::string(reason)},
                    {"url", view_.url().value_or(target_)}});
  }
  // The view keeps the last picture of the dead page; the overlay covers it
  // and says why, and the state no longer claims a page.
  hasLoaded_ = false;
  if (setup_.showHalted) setup_.showHalted(true);
  applyOverlay(server_.phase());
  return false;
}

void PageState::resume() {
  // Emptied even when the tab is not halted, so a reload or load the user asks for starts a new
  // count.
  reloads_.clear();
  if (!halted_) return;
  halted_ = false;
  if (setup_.showHalted) setup_.showHalted(false);
}

void PageState::processEnded(std::string_view reason) {
  // takeReload() comes last because it spends budget or halts the tab; a closed or halted tab must
  // do neither.
  if (closed_ || halted_ || !takeReload(reason)) return;
  if (!view_.url()) {
    hasLoaded_ = false;
    phaseChanged(server_.phase());
    return;
  }
  view_.reload();
  startTimer();
}

void PageState::navigate(const std::string& url) {
  if (closed_) return;
  // Stored even while the server is not usable: with no page up and the tab not halted,
  // phaseChanged() loads it later.
  target_ = canonical(url, server_.port());
  const auto page = view_.url();
  if (hasLoaded_ && page && is_internal(*page, server_.port()) &&
      is_internal(target_, server_.port())) {
    if (const auto script = push_state_script(target_)) {
      view_.runScript(*script);
      return;
    }
  }
  if (!usable()) return;
  resume();
  loadTarget();
}

void PageState::reloadPage() {
  if (closed_) return;
  resume();
  if (!view_.url()) {
    loadTarget();
    return;
  }
  view_.reload();
  startTimer();
}

std::string PageState::currentURL() const {
  const auto page = view_.url();
  if (page && is_internal(*page, server_.port())) return *page;
  return target_;
}

DriverState PageState::driverState() const {
  DriverState s;
  s.url = view_.url();
  // May be true together with loading: a reload does not clear hasLoaded_.
  s.loaded = hasLoaded_;
  s.loading = view_.loading();
  s.overlayVisible = overlayShown_;
  s.zoom = zoom_;
  return s;
}

}  // namespace qm::desktop
