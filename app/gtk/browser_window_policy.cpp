// The tab's navigation policy, downloads and page dialogs: the engine's
// decide-policy, create and close signals, the downloads it started, its
// script dialogs and file chooser. The rules themselves are the plain ones of
// core/browser (navigation, download_file, script_dialog_text).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/browser/download_file.h"
#include "core/browser/navigation.h"
#include "core/browser/script_dialog_text.h"
#include "core/platform/desktop.h"
#include "core/runtime/executor.h"
#include "core/supervisor/server_controller.h"
#include "core/platform/test_hooks.h"
#include "gtk/browser_window_controller.h"
#include "gtk/webview/web_bridge.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

using Kind = NavigationDecision::Kind;

NavigationType navigationType(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationType::link;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return NavigationType::form;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationType::back_forward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationType::form_resubmit;
    default:
      return NavigationType::other;
  }
}

MouseButton mouseButton(guint button) {
  switch (button) {
    case 0:
      return MouseButton::none;
    case 1:
      return MouseButton::primary;
    case 2:
      return MouseButton::middle;
    default:
      return MouseButton::secondary;
  }
}

std::optional<std::string> requestURI(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return std::nullopt;
  return std::string(uri);
}

// Whether a frame element of the page, or of one of its own frames, is set to
// load `url`. The engine's decision does not say which frame a load is for;
// the page's own navigation names no frame element. Read in the app's own
// world, so the page's scripts cannot change the answer.
std::string frameLoadQuery(const std::string& url) {
  const std::string quoted =
      nlohmann::json(url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "((url) => {\n"
         "  const has = (doc) => Array.from(doc.querySelectorAll('iframe, frame')).some((f) => {\n"
         "    if (f.src === url) return true;\n"
         "    let own = null;\n"
         "    try { own = f.contentDocument; } catch (e) {}\n"
         "    return own !== null && has(own);\n"
         "  });\n"
         "  return has(document);\n"
         "})(" + quoted + ")";
}

// How long a held navigation waits for the page's answer.
constexpr std::chrono::seconds kFrameAnswerLimit{10};

// A navigation decision held while the frame of its load is found out. One
// given up (the tab or its view gone) is refused: an undecided decision that
// the engine lets go counts as allowed.
struct HeldDecision {
  WebKitPolicyDecision* decision;
  bool decided = false;
  explicit HeldDecision(WebKitPolicyDecision* d)
      : decision(WEBKIT_POLICY_DECISION(g_object_ref(d))) {}
  ~HeldDecision() {
    if (!decided) webkit_policy_decision_ignore(decision);
    g_object_unref(decision);
  }
  HeldDecision(const HeldDecision&) = delete;
  HeldDecision& operator=(const HeldDecision&) = delete;
};

// One download of the tab: where it goes, and whether it failed.
struct DownloadState {
  std::weak_ptr<BrowserWindowController> tab;
  Desktop* desktop = nullptr;
  const TestHooks* hooks = nullptr;
  ResponseKind kind = ResponseKind::save;
  std::optional<std::filesystem::path> placeholder;  // reserved by us, removed on failure
  bool failed = false;

  void trace(const std::string& message) const {
    if (hooks) hooks->trace("download", message);
  }
};

void setDestination(WebKitDownload* download, const std::string& file) {
  char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return;
  }
  // Only an empty file of ours, or one the user chose to replace: the engine
  // removes whatever stands at a destination it may not overwrite.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

// An own download: into the Downloads folder under a name of its own.
void saveSilently(WebKitDownload* download, const std::filesystem::path& folder,
                  const std::string& name, DownloadState& state) {
  std::error_code error;
  state.placeholder = unique_name(folder, name, error);
  if (!state.placeholder) {
    state.trace("cannot save " + name + " in " + folder.string() + ": " + error.message());
    webkit_download_cancel(download);
    return;
  }
  setDestination(download, state.placeholder->string());
}

// Shows `chooser` modally; `done` gets the chosen files (none when cancelled),
// then the chooser goes.
void runChooser(GtkFileChooserNative* chooser,
                std::function<void(const std::vector<std::string>&)> done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  using Done = std::function<void(const std::vector<std::string>&)>;
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::vector<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* f = files; f; f = f->next) chosen.emplace_back(static_cast<char*>(f->data));
          g_slist_free_full(files, g_free);
        }
        (*static_cast<Done*>(data))(chosen);
        g_object_unref(dialog);
      }),
      new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Another site's download: the user picks the place, or nothing is written.
void askForDestination(WebKitDownload* download, GtkWindow* parent,
                       const std::filesystem::path& folder, const std::string& name) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  g_object_ref(download);
  runChooser(chooser, [download](const std::vector<std::string>& chosen) {
    if (chosen.empty()) {
      webkit_download_cancel(download);
    } else {
      setDestination(download, chosen.front());
    }
    g_object_unref(download);
  });
}

void decideDestination(WebKitDownload* download, const std::string& suggested,
                       DownloadState& state) {
  auto tab = state.tab.lock();
  if (!tab) {
    webkit_download_cancel(download);
    return;
  }
  const std::string name = download_name(suggested);
  if (state.kind == ResponseKind::save) {
    saveSilently(download, tab->downloadsFolder(), name, state);
  } else {
    askForDestination(download, tab->window(), tab->downloadsFolder(), name);
  }
}

}  // namespace

void BrowserWindowController::connectPolicy() {
  web_->signals.decidePolicy = [this](WebKitPolicyDecision* decision, int type) {
    return decidePolicy(decision, type);
  };
  // A pop-up never gets a view: decidePolicy handles window.open and new-window
  // links; one that reaches "create" without that step is judged here.
  web_->signals.create = [this](WebKitNavigationAction* action) -> GtkWidget* {
    decideNewWindow(action);
    return nullptr;
  };
  web_->signals.close = [this] { pageClosed(); };
  web_->signals.download = [this](WebKitDownload* download) { downloadStarted(download); };
  web_->signals.scriptDialog = [this](WebKitScriptDialog* dialog) {
    return runScriptDialog(dialog);
  };
  web_->signals.runFileChooser = [this](WebKitFileChooserRequest* request) {
    return runFileChooser(request);
  };
}

void BrowserWindowController::trace(std::string_view category, std::string_view message) const {
  if (context_.hooks) context_.hooks->trace(category, message);
}

GtkWindow* BrowserWindowController::window() const {
  GtkWidget* top = gtk_widget_get_toplevel(page_);
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

bool BrowserWindowController::decidePolicy(WebKitPolicyDecision* decision, int type) {
  if (closed_) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  switch (static_cast<WebKitPolicyDecisionType>(type)) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      decideNavigation(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      decideNewWindow(webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      webkit_policy_decision_ignore(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      decideResponse(decision);
      return true;
  }
  return false;
}

void BrowserWindowController::decideNavigation(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationInput in;
  in.url = requestURI(webkit_navigation_action_get_request(action));
  // The engine names no frame here: a frame's load and the page's own carry
  // the same request, type and (empty) frame name.
  in.frame = FrameKind::unknown;
  in.redirect = webkit_navigation_action_is_redirect(action);
  in.type = navigationType(webkit_navigation_action_get_navigation_type(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  in.modifiers.control = (modifiers & GDK_CONTROL_MASK) != 0;
  in.modifiers.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  in.modifiers.alt = (modifiers & GDK_MOD1_MASK) != 0;
  in.button = mouseButton(webkit_navigation_action_get_mouse_button(action));
  in.gesture = webkit_navigation_action_is_user_gesture(action);
  const NavigationDecision d = decide_action(in, context_.server->port());
  if (d.kind != Kind::find_frame) {
    applyNavigation(decision, in, d);
    return;
  }
  // Held until the page says whether a frame of it loads the address; nothing
  // is sent meanwhile. A page that does not answer in time loses the load.
  auto held = std::make_shared<HeldDecision>(decision);
  const TimerHandle limit =
      context_.executor->postAfter(kFrameAnswerLimit, [weak = weak_from_this(), held, d] {
        if (held->decided) return;
        held->decided = true;
        webkit_policy_decision_ignore(held->decision);
        if (auto self = weak.lock()) self->trace("page", "refused " + d.url);
      });
  web_->evaluateApart(frameLoadQuery(d.url), [weak = weak_from_this(), held, limit,
                                              in](ScriptResult found) mutable {
    limit.cancel();
    auto self = weak.lock();
    if (!self || self->closed_ || held->decided) return;
    in.frame = found.ok && found.json == "true" ? FrameKind::sub : FrameKind::main;
    held->decided = true;
    self->applyNavigation(held->decision, in, decide_action(in, self->context_.server->port()));
  });
}

void BrowserWindowController::applyNavigation(WebKitPolicyDecision* decision,
                                              const NavigationInput& in,
                                              const NavigationDecision& d) {
  switch (d.kind) {
    case Kind::allow:
      // A link with a download attribute becomes a download without a
      // response decision.
      if (in.url) context_.bridge->noteLoad(*in.url, *web_);
      webkit_policy_decision_use(decision);
      return;
    case Kind::cancel:
      webkit_policy_decision_ignore(decision);
      if (d.refused()) trace("page", "refused " + d.url);
      return;
    case Kind::hand_out:
      webkit_policy_decision_ignore(decision);
      if (context_.desktop) context_.desktop->open_url(d.url);
      return;
    case Kind::open_tab:
      webkit_policy_decision_ignore(decision);
      if (context_.openTab) context_.openTab(*this, d.url);
      return;
    case Kind::find_frame:  // never once the frame is known; refused to be safe
      webkit_policy_decision_ignore(decision);
      trace("page", "refused " + d.url);
      return;
  }
}

void BrowserWindowController::decideNewWindow(WebKitNavigationAction* action) {
  if (closed_ || !action) return;
  const NavigationDecision d =
      decide_new_window(requestURI(webkit_navigation_action_get_request(action)),
                        webkit_navigation_action_is_user_gesture(action), context_.server->port());
  switch (d.kind) {
    case Kind::open_tab:
      if (context_.openTab) context_.openTab(*this, d.url);
      return;
    case Kind::hand_out:
      if (context_.desktop) context_.desktop->open_url(d.url);
      return;
    case Kind::allow:
    case Kind::cancel:
    case Kind::find_frame:
      if (d.refused()) trace("page", "refused " + d.url);
      return;
  }
}

void BrowserWindowController::decideResponse(WebKitPolicyDecision* decision) {
  auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(r);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  const std::string address = uri ? uri : "";
  const std::int64_t port = context_.server->port();
  if (webkit_response_policy_decision_is_main_frame_main_resource(r) &&
      stops_main_load(address, port)) {
    // Another site in the window's own frame: the page stays.
    webkit_policy_decision_ignore(decision);
    trace("page", "refused " + address);
    return;
  }
  const bool shown = webkit_response_policy_decision_is_mime_type_supported(r);
  if (decide_response(shown, address, web_->uri(), port) == ResponseKind::show) {
    webkit_policy_decision_use(decision);
  } else {
    // The engine may start it before it names this view as its own.
    context_.bridge->noteLoad(address, *web_);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(r);
    const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    if (web && (!method || std::string_view(method) == "GET")) {
      // Fetched again as a download of its own: the load's response handed
      // over as a download was lost whenever another tab began to load while
      // it was under way. Only a web request that may be repeated is; a blob
      // or data address lives in the page, and a form's answer is the page's.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_download_uri(web_->view(), address.c_str());
    } else {
      webkit_policy_decision_download(decision);
    }
  }
}

void BrowserWindowController::mainLoadStarted() {
  const auto uri = web_->uri();
  if (closed_ || !uri || !stops_main_load(*uri, context_.server->port())) return;
  trace("page", "refused " + *uri);
  webkit_web_view_stop_loading(web_->view());
}

void BrowserWindowController::pageClosed() {
  if (closed_ || !context_.closeTab) return;
  // Ending the tab inside the engine's own signal would free the view under it.
  context_.executor->post([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->closed_) self->context_.closeTab(*self);
  });
}

std::filesystem::path BrowserWindowController::downloadsFolder() const {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return downloads_folder(folder ? std::optional<std::filesystem::path>(folder) : std::nullopt,
                          context_.home);
}

void BrowserWindowController::downloadStarted(WebKitDownload* download) {
  auto* state = new DownloadState;
  state->tab = weak_from_this();
  state->desktop = context_.desktop;
  state->hooks = context_.hooks;
  const auto request = requestURI(webkit_download_get_request(download));
  state->kind = decide_response(false, request.value_or(""), web_->uri(), context_.server->port());
  // The state lives as long as the download; every handler below shares it.
  g_object_set_data_full(G_OBJECT(download), "qm-download", state,
                         +[](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                     decideDestination(d, suggested ? suggested : "",
                                       *static_cast<DownloadState*>(data));
                     return TRUE;
                   }),
                   state);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* shared = static_cast<DownloadState*>(data);
                     shared->failed = true;
                     shared->trace(std::string("failed ") + (error ? error->message : ""));
                     // The engine removes what it wrote; the name we held goes too.
                     if (shared->placeholder) {
                       std::error_code ec;
                       std::filesystem::remove(*shared->placeholder, ec);
                     }
                   }),
                   state);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* finished, gpointer data) {
                     auto* shared = static_cast<DownloadState*>(data);
                     if (shared->failed) return;  // "finished" follows "failed" too
                     const char* destination = webkit_download_get_destination(finished);
                     shared->trace(std::string("finished ") + (destination ? destination : ""));
                     if (shared->desktop) shared->desktop->beep();
                   }),
                   state);
}

bool BrowserWindowController::runScriptDialog(WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // The engine's own dialog for leaving a page with unsaved changes.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return false;
  // An ended tab answers at once: nothing confirmed, no text.
  if (closed_) return true;
  const char* raw = webkit_script_dialog_get_message(dialog);
  const DialogText text = split_message(raw ? raw : "");
  GtkWindow* parent = window();
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;

  GtkWidget* box = gtk_message_dialog_new(
      parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", text.message.c_str());
  if (!text.secondary.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                             text.secondary.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(box), "");
  if (!parent) gtk_window_set_modal(GTK_WINDOW(box), TRUE);
  GtkWidget* entry = nullptr;
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  }
  const ConfirmButton first = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? confirm_button(raw ? raw : "")
                                                                     : ConfirmButton{"OK", false};
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(box), first.label.c_str(), GTK_RESPONSE_OK);
  if (first.destructive) {
    gtk_style_context_add_class(gtk_widget_get_style_context(ok), "destructive-action");
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_widget_set_size_request(entry, 300, 24);
    const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
  } else {
    gtk_widget_grab_focus(ok);
  }

  // Answered when the dialog ends; the page waits until then.
  struct Pending {
    WebKitScriptDialog* dialog;
    GtkWidget* entry;
  };
  auto* pending = new Pending{webkit_script_dialog_ref(dialog), entry};
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* ended, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     const bool accepted = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(p->dialog)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(p->dialog, accepted);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT:
                         // Without a text the page's prompt() gives null.
                         if (accepted) {
                           webkit_script_dialog_prompt_set_text(
                               p->dialog, gtk_entry_get_text(GTK_ENTRY(p->entry)));
                         }
                         break;
                       default:
                         break;
                     }
                     webkit_script_dialog_close(p->dialog);
                     webkit_script_dialog_unref(p->dialog);
                     gtk_widget_destroy(GTK_WIDGET(ended));
                   }),
                   pending);
  gtk_widget_show(box);
  return true;
}

bool BrowserWindowController::runFileChooser(WebKitFileChooserRequest* request) {
  if (closed_) return true;  // left unanswered, the request is cancelled
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Open", window(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  g_object_ref(request);
  runChooser(chooser, [request](const std::vector<std::string>& chosen) {
    if (chosen.empty()) {
      webkit_file_chooser_request_cancel(request);
    } else {
      std::vector<const char*> names;
      for (const auto& file : chosen) names.push_back(file.c_str());
      names.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, names.data());
    }
    g_object_unref(request);
  });
  return true;
}

}  // namespace qm::desktop
