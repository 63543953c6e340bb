#include "gtk/input/input_operations.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "core/input/input_plan.h"
#include "gtk/browser_window_controller.h"
#include "gtk/input/synthetic_input.h"

namespace qm::desktop {
namespace {

using automation::Failure;
using automation::Fields;
using Json = nlohmann::json;

bool inWindow(GtkWidget* view) {
  if (!view) return false;
  GtkWidget* top = gtk_widget_get_toplevel(view);
  return gtk_widget_is_toplevel(top) && gtk_widget_get_realized(top) &&
         gtk_widget_get_realized(view);
}

double zoomOf(GtkWidget* view) {
  return WEBKIT_IS_WEB_VIEW(view) ? webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) : 1.0;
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
  GtkWidget* view = viewOf_ ? viewOf_(tab) : nullptr;
  if (!inWindow(view)) throw Failure("the window is gone");
  return view;
}

Task<Fields> InputOperations::mouse(automation::Call call) {
  const auto& r = call.request;
  const std::optional<double> x = r.number("x"), y = r.number("y");
  if (!call.window || !x || !y) throw Failure("no window or x/y");
  GtkWidget* view = liveView(call.window);
  const unsigned flags =
      input::modifierFlags(r.texts("modifiers").value_or(std::vector<std::string>{}));
  const std::optional<input::PointerOutcome> out = input::sendPointer(
      view, *x, *y, r.text("kind").value_or("click"), r.integer("count").value_or(1), flags);
  if (!out) throw Failure("the window is gone");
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
  const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(plan.intervalMs));
  for (std::int64_t i = 0; i < plan.steps; ++i) {
    // The window may have closed during the last pause.
    if (!inWindow(view) || !input::sendScroll(view, *x, *y, plan.pixelsPerStep, false))
      throw Failure("could not make a scroll event");
    co_await sleep(pause);
  }
  if (inWindow(view)) input::sendScroll(view, *x, *y, 0, true);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(executor_->now() - start).count();
  co_return Fields{{"sent", {{"ms", ms}, {"steps", steps.value_or(1)}}}};
}

Task<Fields> InputOperations::type(automation::Call call) {
  const std::optional<std::string> text = call.request.text("text");
  if (!call.window || !text) throw Failure("no window or text");
  for (const std::vector<input::KeyStroke>& strokes : input::typedStrokes(*text)) {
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
  const std::vector<input::KeyStroke> strokes = input::keyStrokes(*key, input::knowsKeyName);
  const unsigned flags =
      input::modifierFlags(r.texts("modifiers").value_or(std::vector<std::string>{}));
  GtkWidget* view = liveView(call.window);
  GtkWindow* target = input::keyTarget(view);
  if (!target) throw Failure("could not make a key event");
  input::sendKeys(target, strokes, flags);
  co_return Fields::object();
}

}  // namespace qm::desktop
