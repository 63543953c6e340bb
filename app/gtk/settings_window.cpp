/*
 * Builds the settings window out of GTK widgets and keeps it in step with a SettingsModel. Edits
 * leave through signal handlers that call the model, and values return through refresh(), which
 * copies the model's panes into the widgets. The syncing flag is up during that copy, so the
 * switch and combo handlers don't send it back as edits. The constructor must build the pages,
 * show them, refresh and then subscribe, in that order. The login switch goes through a stateful
 * action, set up by installLoginAction(), instead of calling the model. The folder chooser answers
 * later, through a callback.
 */
#include "gtk/settings_window.h"

#include <gtk/gtk.h>

#include <vector>

#include "core/settings/app_settings.h"
#include "core/settings_window/inline_markup.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Requested for the notebook. The window can't be resized by hand, so it takes its size from this
// request.
constexpr int kWidth = 620;
constexpr int kHeight = 560;
// Wrapped and shortened labels ask for no more than this, so the panes' natural
// width never exceeds the window's fixed one.
constexpr int kMaxChars = 50;

// The class names must match those given to addClass(). The provider is installed for the whole
// screen, so these rules reach the application's other windows too, hence the qm- prefix.
constexpr const char* kCss = R"(
.qm-banner { background-color: alpha(orange, 0.12); border-radius: 8px; padding: 10px; }
.qm-banner image { color: #e66100; }
.qm-warning { color: #c01c28; }
.qm-current { color: #26a269; }
)";

// Holds inline marks, so it has to be passed to note() with marked set; otherwise the asterisks
// would be shown as they are.
constexpr std::string_view kHelpCodeRoot =
    "The **+** button in the app lists every git repository under this folder. Repos you already "
    "watch keep their reviews; they are identified by their path inside it.";
constexpr std::string_view kPortHelp =
    "Agents and the links in existing reviews use 8788. Change it only if something else needs "
    "that port.";
constexpr std::string_view kEnvironmentNote =
    "Extra server settings, one `VELDMARK_NAME=value` per line (for example "
    "`VELDMARK_INDEX_MAX_FILE_MIB=4`). The README lists them all. These are applied last, so they "
    "override everything above.";
constexpr std::string_view kExposes = "A line here lets other computers reach the server.";

// The static flag makes a second SettingsWindow reuse the provider instead of stacking another one
// on the screen. It has no lock, which is enough on the one GTK thread.
void installCss() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so this one can go.
  g_object_unref(css);
}

// A row that refresh() shows and hides: its own parts are shown now, and the
// window's show_all passes it by.
void shownOnlyByRefresh(GtkWidget* widget) {
  // Has to run before the no-show-all flag is set. With the flag on, gtk_widget_show_all() returns
  // at once, and the children would still be hidden when refresh() shows the row.
  gtk_widget_show_all(widget);
  gtk_widget_hide(widget);
  gtk_widget_set_no_show_all(widget, TRUE);
}

void addClass(GtkWidget* widget, const char* name) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

// A note under a row: smaller, dim, wrapped to the pane's width.
GtkWidget* note(std::string_view text, bool marked = false) {
  GtkWidget* label = gtk_label_new(nullptr);
  // gtk_label_set_markup() parses its input, so plain text must be escaped first: a bare & or <
  // would make the parse fail and the text would not be shown.
  const std::string body = marked ? inlineMarkup(text) : escapeMarkup(text);
  const std::string markup = "<small>" + body + "</small>";
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Breaks inside a word when the word alone is wider than the line, as a long path or variable
  // name can be.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kMaxChars);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  addClass(label, "dim-label");
  return label;
}

// Takes note()'s wrapping and size, then swaps the dim class for the red one so the two styles
// don't compete for the text colour.
GtkWidget* warning(std::string_view text) {
  GtkWidget* label = note(text);
  gtk_style_context_remove_class(gtk_widget_get_style_context(label), "dim-label");
  addClass(label, "qm-warning");
  return label;
}

// Replaces the text of a label made by note() or warning(). It wraps the text in the small tag
// again, since new markup replaces the old size as well, and it escapes the text, so inline marks
// are not interpreted here.
void setNote(GtkWidget* label, const std::string& text) {
  const std::string markup = "<small>" + escapeMarkup(text) + "</small>";
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
}

// A one-line value that loses its middle when too long.
GtkWidget* pathLabel() {
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kMaxChars);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_hexpand(label, TRUE);
  // Making a label selectable also makes it focusable, so this has to come after that call. The
  // path can still be selected with the mouse but is no stop for the Tab key.
  gtk_widget_set_can_focus(label, FALSE);
  return label;
}

GtkWidget* valueLabel(bool dim = true) {
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kMaxChars);
  // xalign pushes the text as a block to the right edge, while justify lines up the wrapped lines
  // within the block. A value that runs to two lines needs both.
  gtk_label_set_xalign(GTK_LABEL(label), 1);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_RIGHT);
  gtk_widget_set_hexpand(label, TRUE);
  gtk_widget_set_halign(label, GTK_ALIGN_END);
  if (dim) addClass(label, "dim-label");
  return label;
}

// A labelled row: the title at the start, `value` filling the rest.
GtkWidget* row(GtkWidget* section, const char* title, GtkWidget* value) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  if (title) {
    GtkWidget* label = gtk_label_new(title);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Keeps the title level with the first line when the value wraps to several.
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  }
  if (value) gtk_box_pack_start(GTK_BOX(box), value, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(section), box, FALSE, FALSE, 0);
  // Returned so that a caller can hide title and value together, as buildServer() does with the
  // process and degraded rows.
  return box;
}

void add(GtkWidget* section, GtkWidget* widget) {
  gtk_box_pack_start(GTK_BOX(section), widget, FALSE, FALSE, 0);
}

// A framed group of rows, with an optional bold header above it.
GtkWidget* section(GtkWidget* pane, const char* header = nullptr) {
  if (header) {
    GtkWidget* label = gtk_label_new(nullptr);
    // Escapes the header while formatting it, so a title with an & is still valid markup. The
    // string is allocated for the caller, hence the g_free below.
    char* markup = g_markup_printf_escaped("<b>%s</b>", header);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(pane), label, FALSE, FALSE, 0);
  }
  GtkWidget* frame = gtk_frame_new(nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(frame), box);
  gtk_box_pack_start(GTK_BOX(pane), frame, FALSE, FALSE, 0);
  // The inner box is returned, not the frame, so rows added by the caller land inside the border.
  return box;
}

GtkWidget* switchRow(GtkWidget* section, const char* title, GtkWidget** out) {
  GtkWidget* sw = gtk_switch_new();
  // row() packs its value to expand and fill; without an end alignment the switch would be
  // stretched across the free width.
  gtk_widget_set_halign(sw, GTK_ALIGN_END);
  gtk_widget_set_valign(sw, GTK_ALIGN_CENTER);
  *out = sw;
  GtkWidget* box = row(section, title, sw);
  return box;
}

}  // namespace

// The window's state, and the user data of its signal handlers. The widget pointers are borrowed:
// the containers own the widgets, up to the window, which the destructor destroys while this
// struct still exists. The model and the action group are borrowed too and have to outlive it.
struct SettingsWindow::Widgets {
  SettingsModel* model = nullptr;
  GActionGroup* actions = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* notebook = nullptr;
  // Handlers that check it return without touching the model, so a value that came from the model
  // is not reported to it as a new edit.
  bool syncing = false;  // widgets are being set from the model

  // General
  GtkWidget* general = nullptr;
  GtkWidget* codeRoot = nullptr;
  GtkWidget* missing = nullptr;
  GtkWidget* login = nullptr;
  GtkWidget* loginError = nullptr;
  GtkWidget* keepRunning = nullptr;
  GtkWidget* statusItem = nullptr;
  GtkWidget* agentsNote = nullptr;
  GtkWidget* updates = nullptr;
  // Server
  GtkWidget* status = nullptr;
  GtkWidget* processRow = nullptr;
  GtkWidget* process = nullptr;
  GtkWidget* degradedRow = nullptr;
  GtkWidget* degraded = nullptr;
  GtkWidget* port = nullptr;
  // The stored port last written to the entry, not what is being typed. refresh() compares against
  // it to tell a new stored port from an unfinished edit.
  std::string portShown;
  GtkWidget* indexing = nullptr;
  GtkWidget* tokenizer = nullptr;
  // Agents
  GtkWidget* agents = nullptr;
  // Advanced
  GtkWidget* editor = nullptr;
  GtkWidget* exposes = nullptr;
  // Path labels in the order of the model's file list; refresh() pairs the two by index.
  std::vector<GtkWidget*> files;
  std::unique_ptr<TextBinding> environment;
  // Ties refresh() to the model's change reports. It lives in the struct that its callback points
  // to, so the two go together.
  Subscription changes;

  // One entry for each page that called banner(), because a widget can have only one parent.
  // refresh() shows or hides them together.
  std::vector<GtkWidget*> banners;
  GtkWidget* banner(GtkWidget* pane);
  GtkWidget* page(const char* title, const char* icon, GtkWidget** box);
  void buildGeneral();
  void buildServer();
  void buildAdvanced();
  void commitPort();
  void refresh();
};

// Adds a hidden restart notice to a pane and records it for refresh(), which shows it while the
// model's bannerShown() is true. The button goes straight to the model, and the notice disappears
// at a later refresh, not on the click itself.
GtkWidget* SettingsWindow::Widgets::banner(GtkWidget* pane) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  addClass(box, "qm-banner");
  gtk_widget_set_name(box, "qm-banner");
  gtk_box_pack_start(GTK_BOX(box),
                     gtk_image_new_from_icon_name("view-refresh-symbolic", GTK_ICON_SIZE_BUTTON),
                     FALSE, FALSE, 0);
  GtkWidget* text = gtk_label_new("Restart the server to apply these changes.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), kMaxChars);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
  GtkWidget* button = gtk_button_new_with_label("Restart Server");
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<Widgets*>(data)->model->restartServer();
                   }),
                   this);
  gtk_box_pack_end(GTK_BOX(box), button, FALSE, FALSE, 0);
  shownOnlyByRefresh(box);
  // Packed from the end, so it stays below the sections even if more are packed from the start
  // afterwards.
  gtk_box_pack_end(GTK_BOX(pane), box, FALSE, FALSE, 0);
  banners.push_back(box);
  return box;
}

// Appends a tab whose content scrolls vertically. The caller gets the inner box through `box` to
// fill, while the return value is the scroller around it. Tabs appear in the order of the calls.
GtkWidget* SettingsWindow::Widgets::page(const char* title, const char* icon, GtkWidget** box) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // Without horizontal scrolling the content's width becomes the page's width, which is why the
  // long labels are limited to kMaxChars.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(*box), 18);
  gtk_container_add(GTK_CONTAINER(scroller), *box);
  GtkWidget* tab = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(tab), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(tab), gtk_label_new(title), FALSE, FALSE, 0);
  // The later show_all on the notebook reaches its pages but not the tab labels, so the tab has to
  // be shown here.
  gtk_widget_show_all(tab);
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), scroller, tab);
  return scroller;
}

void SettingsWindow::Widgets::buildGeneral() {
  GtkWidget* pane = nullptr;
  general = page("General", "preferences-system-symbolic", &pane);

  GtkWidget* s1 = section(pane);
  GtkWidget* value = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  codeRoot = pathLabel();
  gtk_widget_set_name(codeRoot, "qm-code-root");
  gtk_box_pack_start(GTK_BOX(value), codeRoot, TRUE, TRUE, 0);
  GtkWidget* choose = gtk_button_new_with_label("Choose\u2026");
  g_signal_connect(choose, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<Widgets*>(data)->model->chooseCodeRoot();
                   }),
                   this);
  gtk_box_pack_end(GTK_BOX(value), choose, FALSE, FALSE, 0);
  row(s1, "Code folder", value);
  missing = warning("This folder does not exist.");
  gtk_widget_set_name(missing, "qm-missing");
  add(s1, missing);
  add(s1, note(kHelpCodeRoot, true));

  GtkWidget* s2 = section(pane);
  switchRow(s2, "Open Quillmere at login", &login);
  gtk_widget_set_name(login, "qm-login");
  g_signal_connect(login, "state-set",
                   G_CALLBACK(+[](GtkSwitch*, gboolean on, gpointer data) -> gboolean {
                     auto* self = static_cast<Widgets*>(data);
                     // A write by refresh() emits state-set too. Returning FALSE then lets GTK's
                     // default handler run, which brings the switch's state in line with its
                     // position.
                     if (self->syncing) return FALSE;
                     // The action decides; refresh() then shows its state.
                     g_action_group_change_action_state(self->actions, "launch-at-login",
                                                        g_variant_new_boolean(on));
                     // Called even if the request changed nothing and so reported nothing: a
                     // switch flipped on while the login state stays off is put back to off here.
                     self->refresh();
                     // TRUE stops the default handler, which would otherwise accept the flipped
                     // position whatever the action decided.
                     return TRUE;
                   }),
                   this);
  loginError = warning("");
  gtk_widget_set_name(loginError, "qm-login-error");
  add(s2, loginError);
  switchRow(s2, "Keep running when all windows are closed", &keepRunning);
  g_signal_connect(keepRunning, "notify::active",
                   G_CALLBACK(+[](GObject* sw, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Widgets*>(data);
                     // notify::active fires for changes made by code as well as by hand, so
                     // refresh() setting the switch lands here too.
                     if (!self->syncing)
                       self->model->setKeepRunning(gtk_switch_get_active(GTK_SWITCH(sw)));
                   }),
                   this);
  switchRow(s2, "Show in the system tray", &statusItem);
  g_signal_connect(statusItem, "notify::active",
                   G_CALLBACK(+[](GObject* sw, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Widgets*>(data);
                     if (!self->syncing)
                       self->model->setShowStatusItem(gtk_switch_get_active(GTK_SWITCH(sw)));
                   }),
                   this);
  agentsNote = note("");
  add(s2, agentsNote);

  // Left empty for whoever fills updatesSlot(). The show_all inside shownOnlyByRefresh() finds no
  // children yet, and later ones pass this box by, so widgets added afterwards must be shown by
  // whoever adds them.
  updates = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  shownOnlyByRefresh(updates);
  add(pane, updates);

  banner(pane);
  // The system's login state may have changed while the pane was away.
  g_signal_connect(pane, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     // Map fires each time the page comes on screen, both when the window opens on
                     // this tab and when the tab is picked again.
                     static_cast<Widgets*>(data)->model->generalShown();
                   }),
                   this);
}

void SettingsWindow::Widgets::buildServer() {
  GtkWidget* pane = nullptr;
  page("Server", "network-server-symbolic", &pane);

  GtkWidget* s1 = section(pane);
  status = valueLabel();
  row(s1, "Status", status);
  process = valueLabel();
  gtk_label_set_selectable(GTK_LABEL(process), TRUE);
  processRow = row(s1, "Process", process);
  gtk_widget_set_name(processRow, "qm-process");
  // Applied to the row, not the label, so the title is hidden along with the value.
  shownOnlyByRefresh(processRow);
  degraded = valueLabel();
  gtk_label_set_selectable(GTK_LABEL(degraded), TRUE);
  degradedRow = row(s1, "Degraded", degraded);
  gtk_widget_set_name(degradedRow, "qm-degraded");
  shownOnlyByRefresh(degradedRow);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  struct Action {
    const char* title;
    void (SettingsModel::*run)();
  };
  // Static because each button keeps a pointer to its entry for as long as it lives, well after
  // this function has returned. The handler captures nothing, so that pointer is how it knows
  // which model method to run.
  static const Action buttonActions[] = {{"Restart Server", &SettingsModel::restartServer},
                                         {"Show Log", &SettingsModel::showLog},
                                         {"Open Data Folder", &SettingsModel::openDataFolder}};
  for (const Action& a : buttonActions) {
    GtkWidget* button = gtk_button_new_with_label(a.title);
    g_object_set_data(G_OBJECT(button), "qm-action", const_cast<Action*>(&a));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                       auto* action =
                           static_cast<Action*>(g_object_get_data(G_OBJECT(b), "qm-action"));
                       (static_cast<Widgets*>(data)->model->*(action->run))();
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(buttons), button, FALSE, FALSE, 0);
  }
  add(s1, buttons);

  GtkWidget* s2 = section(pane);
  port = gtk_entry_new();
  gtk_widget_set_name(port, "qm-port");
  gtk_entry_set_width_chars(GTK_ENTRY(port), 6);
  gtk_entry_set_max_width_chars(GTK_ENTRY(port), 6);
  gtk_entry_set_alignment(GTK_ENTRY(port), 1);
  gtk_widget_set_halign(port, GTK_ALIGN_END);
  gtk_widget_set_size_request(port, 80, -1);
  row(s2, "Port", port);
  // The port is committed on Enter and on leaving the field, not on each keystroke, so a
  // half-typed number never reaches the model. Leaving after Enter commits a second time, by then
  // with the stored text.
  g_signal_connect(port, "activate", G_CALLBACK(+[](GtkEntry*, gpointer data) {
                     static_cast<Widgets*>(data)->commitPort();
                   }),
                   this);
  g_signal_connect(port, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Widgets*>(data)->commitPort();
                     // FALSE lets the entry do its own focus-out work, such as hiding the cursor.
                     return FALSE;
                   }),
                   this);
  add(s2, note(kPortHelp));

  GtkWidget* s3 = section(pane);
  switchRow(s3, "Index files for search and the whole-code-base view", &indexing);
  g_signal_connect(indexing, "notify::active",
                   G_CALLBACK(+[](GObject* sw, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Widgets*>(data);
                     if (!self->syncing)
                       self->model->setIndexing(gtk_switch_get_active(GTK_SWITCH(sw)));
                   }),
                   this);
  tokenizer = gtk_combo_box_text_new();
  // The order of the choices matters: chooseTokenizer() is given the row's index, and refresh()
  // selects by index as well. The id is not read back here.
  for (const auto& choice : SettingsModel::tokenizerChoices()) {
    const std::string label(choice.label), id(choice.value);
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(tokenizer), id.c_str(), label.c_str());
  }
  gtk_widget_set_halign(tokenizer, GTK_ALIGN_END);
  row(s3, "Search matching", tokenizer);
  g_signal_connect(tokenizer, "changed", G_CALLBACK(+[](GtkComboBox* box, gpointer data) {
                     auto* self = static_cast<Widgets*>(data);
                     if (!self->syncing)
                       self->model->chooseTokenizer(gtk_combo_box_get_active(box));
                   }),
                   this);
  GtkWidget* rebuild = gtk_button_new_with_label("Rebuild Search Index\u2026");
  gtk_widget_set_halign(rebuild, GTK_ALIGN_START);
  g_signal_connect(rebuild, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<Widgets*>(data)->model->rebuildSearchIndex();
                   }),
                   this);
  add(s3, rebuild);
  banner(pane);
}

void SettingsWindow::Widgets::buildAdvanced() {
  GtkWidget* pane = nullptr;
  page("Advanced", "preferences-other-symbolic", &pane);

  GtkWidget* s1 = section(pane, "Server environment");
  editor = gtk_text_view_new();
  gtk_widget_set_name(editor, "qm-environment");
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(editor), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(editor), GTK_WRAP_WORD_CHAR);
  gtk_widget_set_size_request(editor, -1, 120);
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_container_add(GTK_CONTAINER(frame), editor);
  add(s1, frame);
  // Created before the "changed" handler is connected, because that handler uses environment and
  // would meet a null pointer. Writing the buffer emits "changed" as well, so text set by the
  // binding comes back to it through edited().
  environment = std::make_unique<TextBinding>(
      model->settings().extraEnvironment, [this](const std::string& text) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor));
        gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<int>(text.size()));
      });
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor)), "changed",
                   G_CALLBACK(+[](GtkTextBuffer* buffer, gpointer data) {
                     GtkTextIter start;
                     GtkTextIter end;
                     gtk_text_buffer_get_bounds(buffer, &start, &end);
                     // Returns a newly allocated copy, so it is freed once edited() has returned.
                     char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
                     static_cast<Widgets*>(data)->environment->edited(text);
                     g_free(text);
                   }),
                   this);
  exposes = warning(kExposes);
  add(s1, exposes);
  add(s1, note(kEnvironmentNote, true));

  GtkWidget* s2 = section(pane, "Files");
  // The list is read once to create the rows. refresh() later changes only the paths shown, so the
  // labels and the number of rows stay as they are here.
  const auto rows = model->advanced().files;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    GtkWidget* value = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* path = pathLabel();
    addClass(path, "dim-label");
    gtk_box_pack_start(GTK_BOX(value), path, TRUE, TRUE, 0);
    files.push_back(path);
    GtkWidget* reveal = gtk_button_new_from_icon_name("edit-find-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(reveal), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(reveal, "Show in Folder");
    // The index is stored as the pointer value itself, with nothing to free. Row 0 becomes a null
    // pointer, and reading it back gives null, which converts to 0 again.
    g_object_set_data(G_OBJECT(reveal), "qm-index", GSIZE_TO_POINTER(i));
    g_signal_connect(reveal, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                       static_cast<Widgets*>(data)->model->reveal(
                           GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "qm-index")));
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(value), reveal, FALSE, FALSE, 0);
    row(s2, rows[i].label.c_str(), value);
  }
  banner(pane);
}

// Hands the typed text to the model, then writes the stored port back into the entry. If 8788 is
// stored and the model does not take "abc", the entry returns to 8788. portShown is updated too,
// so the next refresh() sees no difference and leaves the entry alone.
void SettingsWindow::Widgets::commitPort() {
  if (syncing) return;
  model->commitPort(gtk_entry_get_text(GTK_ENTRY(port)));
  // What is stored shows again, whether or not the text was taken.
  portShown = model->server().port;
  syncing = true;
  gtk_entry_set_text(GTK_ENTRY(port), portShown.c_str());
  syncing = false;
}

// Copies the model's state into the widgets, and is safe to repeat because it only reads the
// model. It must not return early: syncing would stay up and the guarded handlers would ignore the
// user from then on.
void SettingsWindow::Widgets::refresh() {
  syncing = true;
  const GeneralPane g = model->general();
  gtk_label_set_text(GTK_LABEL(codeRoot), g.codeRoot.c_str());
  gtk_widget_set_visible(missing, g.folderMissing);
  gtk_switch_set_active(GTK_SWITCH(login), g.launchAtLogin);
  // Needed besides set_active, which does nothing when the position is already right. After the
  // user flips the switch on and the request is granted, active is already TRUE but the state is
  // still FALSE, and this call completes the change.
  gtk_switch_set_state(GTK_SWITCH(login), g.launchAtLogin);
  setNote(loginError, g.loginError.value_or(""));
  gtk_widget_set_visible(loginError, g.loginError.has_value());
  gtk_switch_set_active(GTK_SWITCH(keepRunning), g.keepRunning);
  gtk_switch_set_active(GTK_SWITCH(statusItem), g.showStatusItem);
  setNote(agentsNote, g.agentsNote);
  gtk_widget_set_visible(updates, g.updates);

  const ServerPane sp = model->server();
  gtk_label_set_text(GTK_LABEL(status), sp.status.c_str());
  // A missing value blanks the label, so no old process text is left in the row while it is
  // hidden.
  gtk_label_set_text(GTK_LABEL(process), sp.process.value_or("").c_str());
  gtk_widget_set_visible(processRow, sp.process.has_value());
  gtk_label_set_text(GTK_LABEL(degraded), sp.degraded.value_or("").c_str());
  gtk_widget_set_visible(degradedRow, sp.degraded.has_value());
  // Only a new stored port replaces what the person may be typing.
  if (sp.port != portShown) {
    // With 8788 stored and 90 typed so far, a refresh caused by something else finds 8788 equal to
    // portShown and keeps the 90. On the first refresh portShown is empty, so the stored port is
    // filled in.
    portShown = sp.port;
    gtk_entry_set_text(GTK_ENTRY(port), portShown.c_str());
  }
  gtk_switch_set_active(GTK_SWITCH(indexing), sp.indexing);
  gtk_combo_box_set_active(GTK_COMBO_BOX(tokenizer), sp.tokenizer);
  gtk_widget_set_sensitive(tokenizer, sp.pickerSensitive);

  const AdvancedPane a = model->advanced();
  gtk_widget_set_visible(exposes, a.exposes);
  // Bounded by both lengths, since the labels were made from an earlier reading of the list.
  for (std::size_t i = 0; i < files.size() && i < a.files.size(); ++i) {
    gtk_label_set_text(GTK_LABEL(files[i]), a.files[i].shown.c_str());
  }

  const bool banner = model->bannerShown();
  for (GtkWidget* b : banners) gtk_widget_set_visible(b, banner);
  syncing = false;
}

// Leaves the window built but hidden until present(). The model and the actions are stored first
// because the build functions and the first refresh() use them.
SettingsWindow::SettingsWindow(SettingsModel& model, GActionGroup* actions, GtkApplication* app)
    : w_(std::make_unique<Widgets>()) {
  installCss();
  w_->model = &model;
  w_->actions = actions;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Quillmere Settings");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  // Made once: closing only hides it, so it comes back as it was left.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  // Escape and Ctrl+W close it as they close a dialog; the application's own
  // shortcuts name a browser window's actions, which this window has not.
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     // Drops lock keys such as Caps Lock and Num Lock from the state, so they
                     // don't defeat the comparisons below. Caps Lock turns w into W, hence both
                     // key values; Ctrl+Shift+W still fails to match, because Shift stays in mods.
                     const unsigned mods = static_cast<unsigned>(key->state) &
                                           static_cast<unsigned>(gtk_accelerator_get_default_mod_mask());
                     const bool escape = key->keyval == GDK_KEY_Escape && mods == 0;
                     const bool ctrlW = (key->keyval == GDK_KEY_w || key->keyval == GDK_KEY_W) &&
                                        mods == static_cast<unsigned>(GDK_CONTROL_MASK);
                     if (!escape && !ctrlW) return FALSE;
                     // Goes through delete-event, so the window is hidden by the handler above and
                     // not destroyed.
                     gtk_window_close(GTK_WINDOW(w));
                     return TRUE;
                   }),
                   nullptr);
  if (app) gtk_window_set_application(GTK_WINDOW(window), app);
  // Kept for the life of the process, whoever else lets go of it.
  g_object_ref_sink(window);

  w_->notebook = gtk_notebook_new();
  gtk_widget_set_size_request(w_->notebook, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), w_->notebook);
  w_->buildGeneral();
  w_->buildServer();
  {
    // This page is only an empty box, handed out through agentsSlot(). It is created between the
    // others to take the third tab, and it has no restart banner.
    GtkWidget* pane = nullptr;
    w_->page("Agents", "system-users-symbolic", &pane);
    w_->agents = pane;
  }
  w_->buildAdvanced();
  // Shows the notebook's content without showing the window. It must come before refresh(), as it
  // also reveals the missing-folder, login-error and exposure warnings, which refresh() then hides
  // where they don't apply.
  gtk_widget_show_all(w_->notebook);
  w_->refresh();
  // The callback holds the Widgets pointer rather than `this`; the struct stays at one address for
  // as long as w_ owns it.
  w_->changes = model.onChange([w = w_.get()] { w->refresh(); });
}

SettingsWindow::~SettingsWindow() {
  if (w_->window) {
    // Destroying the window takes the child widgets and their handlers with it while w_ still
    // exists, since those handlers point into it. The unref then releases the reference taken in
    // the constructor.
    gtk_widget_destroy(w_->window);
    g_object_unref(w_->window);
  }
}

void SettingsWindow::present() {
  // Plain show, not show_all, which would bring back the warnings that refresh() has hidden.
  gtk_widget_show(w_->window);
  gtk_window_present(GTK_WINDOW(w_->window));
}

GtkWidget* SettingsWindow::window() const { return w_->window; }
GtkNotebook* SettingsWindow::notebook() const { return GTK_NOTEBOOK(w_->notebook); }
// The constructor's show_all has already run by the time a caller gets this box, so widgets added
// to it must be shown by the caller.
GtkWidget* SettingsWindow::agentsSlot() const { return w_->agents; }
GtkWidget* SettingsWindow::updatesSlot() const { return w_->updates; }
void SettingsWindow::refresh() { w_->refresh(); }

// `login` has to outlive the action, which keeps a pointer to it. A change requested from the
// settings window arrives here as change-state and goes to request(); the action's state moves
// only when the switch reports a change.
void installLoginAction(GActionMap* map, LoginSwitch& login) {
  GSimpleAction* action =
      g_simple_action_new_stateful("launch-at-login", nullptr, g_variant_new_boolean(login.on()));
  // With a handler connected, GSimpleAction no longer adopts the requested value by itself, so a
  // refused request leaves the state untouched.
  g_signal_connect(action, "change-state",
                   G_CALLBACK(+[](GSimpleAction*, GVariant* value, gpointer data) {
                     // The request may carry a value of another type, and g_variant_get_boolean()
                     // accepts only a boolean.
                     if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return;
                     static_cast<LoginSwitch*>(data)->request(g_variant_get_boolean(value));
                   }),
                   &login);
  // The state follows what the system has; setting it runs no handler.
  auto* following = new Subscription(login.onChange(
      [action, &login] { g_simple_action_set_state(action, g_variant_new_boolean(login.on())); }));
  // The action stops following the switch when it goes.
  g_object_set_data_full(
      G_OBJECT(action), "qm-login", following,
      +[](gpointer data) { delete static_cast<Subscription*>(data); });
  g_action_map_add_action(map, G_ACTION(action));
  // The map has taken its own reference and now keeps the action alive, along with the
  // subscription attached to it.
  g_object_unref(action);
}

// Returns as soon as the dialog is up; `chosen` runs later, on the response. It receives no path
// when the dialog is cancelled or the chosen folder has no local path.
void GtkFolderChooser::chooseFolder(const fs::path& start, const std::string& title,
                                    const std::string& acceptLabel,
                                    std::function<void(std::optional<fs::path>)> chosen) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, acceptLabel.c_str(), nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  // Moved to the heap because the signal carries only a plain pointer and this function has
  // returned by the time the user answers.
  auto* callback = new std::function<void(std::optional<fs::path>)>(std::move(chosen));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     // Takes the callback back into ownership, so it is freed after the call, even
                     // if the call throws.
                     std::unique_ptr<std::function<void(std::optional<fs::path>)>> fn(
                         static_cast<std::function<void(std::optional<fs::path>)>*>(data));
                     std::optional<fs::path> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Only a folder on this machine: a remote location has no path.
                       if (char* local = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = fs::path(local);
                         g_free(local);
                       }
                     }
                     // Drops the reference from gtk_file_chooser_native_new(), which kept the
                     // dialog alive until now. The path has been copied out already, so the
                     // callback does not depend on the dialog.
                     g_object_unref(d);
                     (*fn)(path);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qm::desktop
