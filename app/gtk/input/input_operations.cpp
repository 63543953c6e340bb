/*
 * Serves pointer, scroll and keyboard requests as coroutines: each checks its fields, finds the
 * tab's view and hands it to the synthetic event functions. A missing field or vanished window
 * throws a Failure, which ends the request with that text. Other work can run at every co_await,
 * so the window is checked again after each wait before more events are sent. Only mouse also
 * talks to the page: it reads a press count, sends its events, then waits for the count to rise by
 * the number sent.
 */
#include "gtk/input/input_operations.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/input/input_plan.h"
#include "gtk/browser_window_controller.h"
#include "gtk/input/synthetic_input.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

using automation::Failure;
using automation::Fields;
using Json = nlohmann::json;

bool inWindow(GtkWidget* view) {
  if (!view) return false;
  GtkWidget* top = gtk_widget_get_toplevel(view);
  // For a view taken out of its window, GTK answers the topmost widget left, possibly the view
  // itself, so the result must be tested for being a real toplevel. Both must be realized because
  // events need their GdkWindows.
  return gtk_widget_is_toplevel(top) && gtk_widget_get_realized(top) &&
         gtk_widget_get_realized(view);
}

double zoomOf(GtkWidget* view) {
  return WEBKIT_IS_WEB_VIEW(view) ? webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) : 1.0;
}

// The engine hands a page its pointer events one at a time, after the reply
// to the one before, so a request's last events reach the page well after
// they were sent. The presses and releases the top document has received are
// counted in the app's own world (the page can neither see nor change the
// count), and a "mouse" reply waits until its own have arrived.
constexpr std::string_view kPointerCount = R"(
(() => {
  if (!window.__qmPointer) {
    const s = { n: 0, waiting: [] };
    const arrived = () => {
      s.n++;
      s.waiting = s.waiting.filter((settle) => !settle());
    };
    addEventListener('mousedown', arrived, true);
    addEventListener('mouseup', arrived, true);
    window.__qmPointer = s;
  }
  return window.__qmPointer.n;
})())";

// Resolves true once the count reaches `target`; a new document has no count.
constexpr std::string_view kPointerArrived = R"(
const s = window.__qmPointer;
if (!s) return false;
if (s.n >= target) return true;
return await new Promise((resolve) => {
  s.waiting.push(() => s.n >= target && (resolve(true), true));
});)";

// How long a reply waits for its events: a page stopped in a dialog of its
// own takes none until the dialog ends.
constexpr std::chrono::seconds kDeliveryLimit{2};

// The presses and releases among a request's pointer events.
std::int64_t pressesAndReleases(const std::vector<input::PointerEvent>& events) {
  // Moves are left out because the page script counts only mousedown and mouseup: move, press,
  // release gives 2.
  return std::count_if(events.begin(), events.end(), [](const input::PointerEvent& e) {
    return e.type != input::PointerEvent::Type::move;
  });
}

// Whether the page's count reached `target` within kDeliveryLimit.
CallbackAwaiter<bool> pointerArrived(const std::shared_ptr<Executor>& executor, WebView& web,
                                     std::int64_t target) {
  // The timer and the page's answer race, and either may come second. Whichever first sets the
  // shared flag calls done; the other sees true and returns, so the awaiter is completed once.
  return callback<bool>([executor, &web, target](Completion<bool> done) {
    auto settled = std::make_shared<bool>(false);
    auto limit = std::make_shared<TimerHandle>(executor->postAfter(kDeliveryLimit, [done, settled] {
      if (std::exchange(*settled, true)) return;
      done(false);
    }));
    web.callAsyncApart(std::string(kPointerArrived), Json{{"target", target}}.dump(),
                       [done, settled, limit](ScriptResult r) {
                         if (std::exchange(*settled, true)) return;
                         limit->cancel();
                         // The result is JSON text, hence the comparison with a string. A failed
                         // script and a document without a counter both give false.
                         done(r.ok && r.json == "true");
                       });
  });
}

}  // namespace

InputOperations::InputOperations(std::shared_ptr<Executor> executor,
                                 std::function<GtkWidget*(const TabRef&)> viewOf)
    : executor_(std::move(executor)), viewOf_(std::move(viewOf)) {}

GtkWidget* InputOperations::browserView(const TabRef& tab) {
  auto* browser = dynamic_cast<BrowserWindowController*>(tab.get());
  return browser ? GTK_WIDGET(browser->webView()) : nullptr;
}

GtkWidget* InputOperations::liveView(const TabRef& tab) const {
  // An unset lookup function ends in the same failure as a tab without a view.
  GtkWidget* view = viewOf_ ? viewOf_(tab) : nullptr;
  if (!inWindow(view)) throw Failure("the window is gone");
  return view;
}

Task<Fields> InputOperations::mouse(automation::Call call) {
  const auto& r = call.request;
  const std::optional<double> x = r.number("x"), y = r.number("y");
  if (!call.window || !x || !y) throw Failure("no window or x/y");
  GtkWidget* view = liveView(call.window);
  const std::string kind = r.text("kind").value_or("click");
  const std::int64_t count = r.integer("count").value_or(1);
  // sendPointer builds its events from the same kind and count, so this number matches what it
  // sets out to send.
  const std::int64_t sending = pressesAndReleases(input::pointerEvents(kind, count));
  WebView* web = WEBKIT_IS_WEB_VIEW(view) ? WebView::of(WEBKIT_WEB_VIEW(view)) : nullptr;
  // Stays empty when the count cannot be read; the events are still sent, but the reply then does
  // not wait for them.
  std::optional<std::int64_t> before;
  if (web && sending > 0) {
    // Must run before sending: the first run in a document installs the listeners, and presses
    // made earlier would go uncounted.
    const std::optional<ScriptResult> counted =
        co_await web->evaluateApart(std::string(kPointerCount));
    // Parsing with exceptions off turns malformed text into a discarded value, which fails the
    // integer test below.
    const Json n = counted && counted->ok ? Json::parse(counted->json, nullptr, false) : Json();
    if (n.is_number_integer()) before = n.get<std::int64_t>();
    // The window may have gone meanwhile.
    view = liveView(call.window);
    web = WEBKIT_IS_WEB_VIEW(view) ? WebView::of(WEBKIT_WEB_VIEW(view)) : nullptr;
  }
  const unsigned flags =
      input::modifierFlags(r.texts("modifiers").value_or(std::vector<std::string>{}));
  const std::optional<input::PointerOutcome> out =
      input::sendPointer(view, *x, *y, kind, count, flags);
  if (!out) throw Failure("the window is gone");
  if (web && before) {
    // The count runs on across requests, so the target is relative: with 3 before and a double
    // click of two presses and two releases, it is 7. A timeout or a new document is no failure,
    // since the events were sent.
    [[maybe_unused]] const std::optional<bool> arrived =
        co_await pointerArrived(executor_, *web, *before + sending);
  }
  Json sent = {{"window", {{"x", out->windowX}, {"y", out->windowY}}},
               {"hitView", out->hitView ? Json(*out->hitView) : Json(nullptr)},
               {"windowIsKey", out->windowIsKey}};
  co_return Fields{{"sent", std::move(sent)}};
}

Task<Fields> InputOperations::scroll(automation::Call call) {
  const auto& r = call.request;
  const std::optional<double> x = r.number("x"), y = r.number("y"), dy = r.number("dy");
  if (!call.window || !x || !y || !dy) throw Failure("no window, x/y or dy");
  GtkWidget* view = liveView(call.window);
  const std::optional<std::int64_t> steps = r.integer("steps");
  const input::ScrollPlan plan = input::scrollPlan(*dy, zoomOf(view), steps, r.number("interval"));
  const SteadyTime start = executor_->now();
  // Going through floating-point milliseconds keeps fractions: 16.5 ms becomes 16,500,000 ns.
  const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(plan.intervalMs));
  for (std::int64_t i = 0; i < plan.steps; ++i) {
    // The window may have closed during the last pause.
    if (!inWindow(view) || !input::sendScroll(view, *x, *y, plan.pixelsPerStep, false))
      throw Failure("could not make a scroll event");
    // The pause also follows the last step, so the closing event comes one interval after it and
    // the reported time includes that wait.
    co_await sleep(pause);
  }
  // A zero delta marked as a stop ends the smooth scroll. A window gone by now is no error,
  // because every step was delivered.
  if (inWindow(view)) input::sendScroll(view, *x, *y, 0, true);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(executor_->now() - start).count();
  co_return Fields{{"sent", {{"ms", ms}, {"steps", steps.value_or(1)}}}};
}

Task<Fields> InputOperations::type(automation::Call call) {
  const std::optional<std::string> text = call.request.text("text");
  if (!call.window || !text) throw Failure("no window or text");
  for (const std::vector<input::KeyStroke>& strokes : input::typedStrokes(*text)) {
    // View and target are looked up for each group, since earlier keys may have closed the window
    // or opened a dialog. A failure here leaves the groups before it typed.
    GtkWidget* view = liveView(call.window);
    GtkWindow* target = input::keyTarget(view);
    if (!target) throw Failure("could not make a key event");
    input::sendKeys(target, strokes, input::kNoModifier);
  }
  co_return Fields::object();
}

Task<Fields> InputOperations::key(automation::Call call) {
  const auto& r = call.request;
  const std::optional<std::string> key = r.text("key");
  if (!call.window || !key) throw Failure("no window or key");
  // Key names are checked against GTK's own table, before any window is looked up.
  const std::vector<input::KeyStroke> strokes = input::keyStrokes(*key, input::knowsKeyName);
  const unsigned flags =
      input::modifierFlags(r.texts("modifiers").value_or(std::vector<std::string>{}));
  GtkWidget* view = liveView(call.window);
  // A visible modal window comes first, then the active one, so the key can go to a dialog instead
  // of the tab's own window.
  GtkWindow* target = input::keyTarget(view);
  if (!target) throw Failure("could not make a key event");
  input::sendKeys(target, strokes, flags);
  co_return Fields::object();
}

}  // namespace qm::desktop
