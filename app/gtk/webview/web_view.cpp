/*
 * Wraps a WebKitWebView: the constructor turns its GObject signals into calls of the `signals`
 * functions, and bridge messages go through answerMessage to the shared bridge and back as a
 * reply. Scripts and snapshots each start an asynchronous WebKit call carrying a heap-made
 * Pending, which the completion owns and frees. The callback runs only while alive_ still exists,
 * so the destructor resets it before it cancels. The awaitable overloads are thin layers over the
 * callback ones.
 */
#include "gtk/webview/web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "core/bridge/bridge_script.h"
#include "gtk/webview/web_bridge.h"

namespace qm::desktop {
namespace {

// The GObject data key that leads from a WebKitWebView back to its wrapper: set in the
// constructor, read by of(), cleared in the destructor.
constexpr const char* kWrapperKey = "qm-web-view";
// The world of the app's own scripts, apart from the page's.
constexpr const char* kAppWorld = "quillmere";

// What an asynchronous call carries through its gpointer. The weak handle tells the completion
// whether the wrapper still lives; a raw WebView pointer could not.
template <class T>
struct Pending {
  std::weak_ptr<WebView*> alive;
  std::function<void(T)> done;
};

template <class T>
Pending<T>* pending(const std::shared_ptr<WebView*>& alive, std::function<void(T)> done) {
  return new Pending<T>{alive, std::move(done)};
}

// Borrows both arguments: scriptFinished releases them. A null value means failure. When the value
// has no JSON form, the conversion gives null and `json` keeps its default, with ok still true.
ScriptResult resultOf(JSCValue* value, GError* error) {
  ScriptResult result;
  if (!value) {
    result.error = error ? error->message : "no result";
    return result;
  }
  result.ok = true;
  if (char* json = jsc_value_to_json(value, 0)) {
    result.json = json;
    g_free(json);
  }
  return result;
}

// `call` must match the function that started the work, as each has its own finish function.
// Finishing comes before the alive check, so the value and the error are released even when nobody
// is left to be told.
void scriptFinished(GObject* source, GAsyncResult* res, gpointer data, bool call) {
  std::unique_ptr<Pending<ScriptResult>> p(static_cast<Pending<ScriptResult>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      call ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res,
                                                                   &error)
           : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  ScriptResult result = resultOf(value, error);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  // `p` is a local owner of the callback, so `done` may destroy the wrapper while it runs.
  if (p->alive.lock()) p->done(std::move(result));
}

// Accepts ASCII letters, digits, `_` and `$`, with no digit first: `a1` passes, `1a` and the empty
// name fail. callAsyncIn writes names into source text unquoted, so other characters could change
// the script.
bool isIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

WebView::WebView(const WebBridge& bridge)
    : bridge_(bridge), cancellable_(g_cancellable_new()), alive_(std::make_shared<WebView*>(this)) {
  content_ = bridge.makeContentManager();
  WebKitSettings* settings = bridge.makeSettings();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bridge.context(),
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  // A new widget's reference is floating; sinking it makes it the wrapper's own, which the
  // destructor gives back.
  g_object_ref_sink(view_);
  g_object_set_data(G_OBJECT(view_), kWrapperKey, this);

  const std::string signal =
      "script-message-with-reply-received::" + std::string(bridge::kHandlerName);
  g_signal_connect(content_, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<WebView*>(self)->answerMessage(value, reply);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto& s = static_cast<WebView*>(self)->signals;
                     if (s.loadChanged) s.loadChanged(static_cast<int>(event));
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                  gpointer self) -> gboolean {
                     auto& s = static_cast<WebView*>(self)->signals;
                     // An unset function gives FALSE without being called, as calling an empty
                     // std::function would throw. The other gboolean handlers below work the same
                     // way.
                     return s.loadFailed && s.loadFailed(uri ? uri : "", error);
                   }),
                   this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     auto& s = static_cast<WebView*>(self)->signals;
                     return s.decidePolicy && s.decidePolicy(decision, static_cast<int>(type));
                   }),
                   this);
  g_signal_connect(
      view_, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
        auto& s = static_cast<WebView*>(self)->signals;
        return s.create ? s.create(action) : nullptr;
      }),
      this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto& s = static_cast<WebView*>(self)->signals;
                     if (s.close) s.close();
                   }),
                   this);
  g_signal_connect(
      view_, "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
        auto& s = static_cast<WebView*>(self)->signals;
        return s.scriptDialog && s.scriptDialog(dialog);
      }),
      this);
  g_signal_connect(
      view_, "run-file-chooser",
      G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) -> gboolean {
        auto& s = static_cast<WebView*>(self)->signals;
        return s.runFileChooser && s.runFileChooser(request);
      }),
      this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto& s = static_cast<WebView*>(self)->signals;
        if (s.processEnded) s.processEnded(static_cast<int>(reason));
      }),
      this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     auto& s = static_cast<WebView*>(self)->signals;
                     if (s.titleChanged) s.titleChanged();
                   }),
                   this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     auto& s = static_cast<WebView*>(self)->signals;
                     if (s.uriChanged) s.uriChanged();
                   }),
                   this);
}

WebView::~WebView() {
  // Expires the weak handles first, so a completion that runs from here on skips its callback.
  // That covers cancelled calls too: they still complete, with an error, and free their Pending.
  alive_.reset();
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  // The handlers above were connected with `this` as their data, which is what these calls match
  // on. GTK may keep the view longer, so its handlers and its key must not lead here any more.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_set_data(G_OBJECT(view_), kWrapperKey, nullptr);
  g_object_unref(content_);
  g_object_unref(view_);
}

// Null for a null view and for one that carries no wrapper, so callers can pass on whatever WebKit
// gives them.
WebView* WebView::of(WebKitWebView* view) {
  if (!view) return nullptr;
  return static_cast<WebView*>(g_object_get_data(G_OBJECT(view), kWrapperKey));
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(view_); }

std::optional<std::string> WebView::uri() const {
  const char* uri = webkit_web_view_get_uri(view_);
  // An ended web process leaves the view with an empty address: none.
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

// An empty answer from the bridge means success and resolves the sending script's promise with
// true; text rejects it with that message. A value with no JSON form is sent as `null`, which the
// bridge treats as a message without a sender.
void WebView::answerMessage(void* v, void* r) {
  auto* value = static_cast<JSCValue*>(v);
  auto* reply = static_cast<WebKitScriptMessageReply*>(r);
  std::string envelope = "null";
  if (char* json = jsc_value_to_json(value, 0)) {
    envelope = json;
    g_free(json);
  }
  const auto answer = bridge_.dispatch(uri(), envelope);
  if (answer) {
    webkit_script_message_reply_return_error_message(reply, answer->c_str());
    return;
  }
  JSCValue* yes = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
  webkit_script_message_reply_return_value(reply, yes);
  g_object_unref(yes);
}

void WebView::evaluate(const std::string& script, std::function<void(ScriptResult)> done) {
  evaluateIn(nullptr, script, std::move(done));
}

void WebView::evaluateApart(const std::string& script, std::function<void(ScriptResult)> done) {
  evaluateIn(kAppWorld, script, std::move(done));
}

// A null `world` is the page's own. The cancellable is shared by the view's pending calls, so the
// destructor stops them together.
void WebView::evaluateIn(const char* world, const std::string& script,
                         std::function<void(ScriptResult)> done) {
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), world, nullptr, cancellable_,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        scriptFinished(source, res, data, false);
      },
      pending<ScriptResult>(alive_, std::move(done)));
}

void WebView::callAsync(const std::string& body, const std::string& argumentsJson,
                        std::function<void(ScriptResult)> done) {
  callAsyncIn(nullptr, body, argumentsJson, std::move(done));
}

void WebView::callAsyncApart(const std::string& body, const std::string& argumentsJson,
                             std::function<void(ScriptResult)> done) {
  callAsyncIn(kAppWorld, body, argumentsJson, std::move(done));
}

void WebView::callAsyncIn(const char* world, const std::string& body,
                          const std::string& argumentsJson,
                          std::function<void(ScriptResult)> done) {
  // The arguments become constants in front of the body: JSON text is a
  // script expression, and WebKit's own argument form has no null.
  std::string function;
  // For example `{"n":2}` with the body `return n+1` runs as `const n = 2;`, a line break, then
  // `return n+1`. Text that is not a JSON object adds no constants, and the body runs alone.
  const nlohmann::json args = nlohmann::json::parse(argumentsJson, nullptr, false);
  if (args.is_object()) {
    for (const auto& [name, value] : args.items()) {
      // A name such as `a-b` cannot stand as a constant and is left out without an error.
      if (!isIdentifier(name)) continue;
      function += "const " + name + " = " +
                  value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ";\n";
    }
  }
  function += body;
  webkit_web_view_call_async_javascript_function(
      view_, function.c_str(), static_cast<gssize>(function.size()), nullptr, world, nullptr,
      cancellable_,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        scriptFinished(source, res, data, true);
      },
      pending<ScriptResult>(alive_, std::move(done)));
}

void WebView::snapshot(std::function<void(std::optional<Surface>)> done) {
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable_,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending<std::optional<Surface>>> p(
            static_cast<Pending<std::optional<Surface>>*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        // The error's text is dropped: the caller learns only that there is no surface.
        g_clear_error(&error);
        std::optional<Surface> result;
        // The finish call hands over a reference; the shared pointer gives it back once the last
        // copy is gone.
        if (surface) result = Surface(surface, cairo_surface_destroy);
        if (p->alive.lock()) p->done(std::move(result));
      },
      pending<std::optional<Surface>>(alive_, std::move(done)));
}

// The script is captured by value, so the caller's string need not outlive the call. The inner
// call's second argument picks the callback overload, so this does not call itself. If the wrapper
// dies while the script runs, the callback is dropped and `done` is not called.
CallbackAwaiter<ScriptResult> WebView::evaluate(const std::string& script) {
  return callback<ScriptResult>([this, script](Completion<ScriptResult> done) {
    evaluate(script, [done](ScriptResult r) { done(std::move(r)); });
  });
}

CallbackAwaiter<ScriptResult> WebView::evaluateApart(const std::string& script) {
  return callback<ScriptResult>([this, script](Completion<ScriptResult> done) {
    evaluateApart(script, [done](ScriptResult r) { done(std::move(r)); });
  });
}

CallbackAwaiter<ScriptResult> WebView::callAsync(const std::string& body,
                                                 const std::string& argumentsJson) {
  return callback<ScriptResult>([this, body, argumentsJson](Completion<ScriptResult> done) {
    callAsync(body, argumentsJson, [done](ScriptResult r) { done(std::move(r)); });
  });
}

CallbackAwaiter<std::optional<Surface>> WebView::snapshot() {
  return callback<std::optional<Surface>>([this](Completion<std::optional<Surface>> done) {
    snapshot([done](std::optional<Surface> s) { done(std::move(s)); });
  });
}

void WebView::downloadStarted(WebKitDownload* download) {
  if (signals.download) signals.download(download);
}

}  // namespace qm::desktop
