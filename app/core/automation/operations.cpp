/*
 * Carries out the driver's non-input ops against the app. installOperations() builds one
 * Operations object and wraps its methods in the driver's slots; a method reads its fields from
 * the Call, throws Failure when one it needs is absent, then calls DriverApp and returns the
 * fields for the reply. Methods that wait for the page or the window suspend as coroutines, so the
 * app and the shared object must outlive them.
 */
#include "core/automation/operations.h"

#include "core/automation/menu_walk.h"
#include "core/automation/picture_path.h"
#include "core/automation/script_value.h"
#include "core/automation/url_reference.h"

namespace qm::desktop::automation {
namespace {

class Operations {
 public:
  Operations(DriverApp& app, std::shared_ptr<Executor> executor,
             std::vector<std::filesystem::path> pictureFolders)
      : app_(app), executor_(std::move(executor)), pictureFolders_(std::move(pictureFolders)) {}

  Task<Fields> state(Call) { co_return Fields{{"state", stateObject(app_.state())}}; }

  Task<Fields> activate(Call call) {
    // The window may be null here; it is passed on without a check, unlike in go() or eval().
    app_.activate(call.window);
    co_return Fields::object();
  }

  Task<Fields> go(Call call) {
    const auto path = call.request.text("path");
    if (!call.window || !path) throw Failure("no window or path");
    const auto url = resolveReference(app_.baseURL(), *path);
    if (!url) throw Failure("no window or path");
    app_.load(call.window, *url);
    co_return Fields::object();
  }

  Task<Fields> eval(Call call) {
    const auto js = call.request.text("js");
    if (!call.window || !js) throw Failure("no window or js");
    // The tab is held until the page answers.
    const std::optional<ScriptOutcome> out = co_await app_.callAsync(call.window, evalBody(*js));
    // Two kinds of failure: no outcome means the page did not answer, while an outcome with ok
    // false carries its own error text.
    if (!out) throw Failure("the page gave no answer");
    if (!out->ok) throw Failure(out->error);
    // Unwraps the envelope built by evalBody(): a script returning 3 ends as "value": 3.
    co_return Fields{{"value", jsonSafe(out->json)}};
  }

  Task<Fields> menu(Call call) {
    const auto path = call.request.texts("path");
    if (!path) throw Failure("no path");
    // A null window is let through, since the menu callbacks accept a call without one.
    const TabRef tab = call.window;
    MenuWalk walk{[this, tab](const MenuItem& i) { return app_.menuEnabled(tab, i); },
                  [this, tab](const MenuItem& i) { app_.performMenuItem(tab, i); }};
    co_return Fields{{"performed", performMenu(app_.menuBar(), *path, walk)}};
  }

  Task<Fields> snapshot(Call call) {
    const auto path = call.request.text("path");
    if (!call.window || !path) throw Failure("no window or path");
    // The result reads inverted: a value is the refusal text, nothing means the path may be
    // written. The check must come before snapshot(), which does the writing.
    if (const auto outside = pictureOutsideFolders(*path, pictureFolders_)) throw Failure(*outside);
    const std::optional<PictureOutcome> out = co_await app_.snapshot(call.window, *path);
    if (!out) throw Failure("the page gave no picture");
    if (!out->error.empty()) throw Failure(out->error);
    co_return Fields{{"size", out->size}};
  }

  Task<Fields> resize(Call call) {
    const auto width = call.request.number("width");
    const auto height = call.request.number("height");
    if (!call.window || !app_.hasWindow(call.window) || !width || !height) {
      throw Failure("no window or size");
    }
    co_await app_.resize(call.window, *width, *height);
    co_return Fields::object();
  }

  Task<Fields> quit(Call) {
    // Posted rather than called, so that this coroutine can return its reply before the app begins
    // to quit.
    executor_->postAfter(kQuitDelay, [&app = app_] { app.quit(); });
    co_return Fields::object();
  }

 private:
  DriverApp& app_;
  std::shared_ptr<Executor> executor_;
  std::vector<std::filesystem::path> pictureFolders_;
};

}  // namespace

void installOperations(Driver& driver, DriverApp& app, std::shared_ptr<Executor> executor,
                       std::vector<std::filesystem::path> pictureFolders) {
  // Lives as long as the driver's slots that call it, which is the process.
  auto ops = std::make_shared<Operations>(app, std::move(executor), std::move(pictureFolders));
  // Each lambda holds a share of ops, which keeps the object behind a suspended coroutine alive;
  // the coroutine itself holds only this.
  driver.set("state", [ops](Call c) { return ops->state(std::move(c)); });
  driver.set("activate", [ops](Call c) { return ops->activate(std::move(c)); });
  driver.set("goto", [ops](Call c) { return ops->go(std::move(c)); });
  driver.set("eval", [ops](Call c) { return ops->eval(std::move(c)); });
  driver.set("menu", [ops](Call c) { return ops->menu(std::move(c)); });
  driver.set("snapshot", [ops](Call c) { return ops->snapshot(std::move(c)); });
  driver.set("resize", [ops](Call c) { return ops->resize(std::move(c)); });
  driver.set("quit", [ops](Call c) { return ops->quit(std::move(c)); });
}

}  // namespace qm::desktop::automation
