/*
 * Builds a GTK window for writing and sending a problem report, and keeps its widgets in step with
 * a ReportProblem. Widget signals write the user's edits into the report, and an observer on the
 * report calls refresh, which copies the state back; updating_ breaks the loop between the two.
 * Images arrive by drop or file chooser, and both routes start the dropInto coroutine on the
 * executor. The widgets must exist before the first refresh, so construction builds, then
 * observes, then refreshes.
 */
#include "gtk/report_window.h"

#include <gtk/gtk.h>

#include "core/report/report_problem.h"
#include "core/runtime/task.h"
#include "gtk/pixbuf_codec.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr int kContentWidth = 540;
constexpr int kThumbWidth = 120;
constexpr int kThumbHeight = 80;

// Names starting with @ are colours looked up in the current theme, so frames and editor follow a
// light or dark one. The class names must match those given to addClass.
constexpr const char* kCss = R"(
.qm-report-headline { font-weight: bold; }
.qm-report-callout { font-size: 0.93em; }
.qm-report-caption { font-size: 0.85em; }
.qm-report-title { font-size: 1.3em; font-weight: 600; }
.qm-report-mono { font-family: monospace; font-size: 0.93em; }
.qm-report-editor { border: 1px solid @borders; border-radius: 6px; background-color: @theme_base_color; }
.qm-report-editor textview, .qm-report-editor textview text { background-color: @theme_base_color; }
.qm-report-thumb { border: 1px solid @borders; border-radius: 6px; background-color: shade(@theme_bg_color, 0.92); }
.qm-report-add { border: 1px dashed alpha(@theme_fg_color, 0.3); border-radius: 6px; color: alpha(@theme_fg_color, 0.6); background: none; }
.qm-report-remove { background: alpha(black, 0.6); color: white; border-radius: 999px; border: none; padding: 2px; min-width: 0; min-height: 0; box-shadow: none; }
.qm-report-check { color: #2ea043; }
)";

void installCss() {
  static bool installed = false;
  // The styles belong to the screen, not to a window, so a second window must not add them again.
  // Without a default screen the flag stays false, and a later window gets another try.
  if (installed || !gdk_screen_get_default()) return;
  installed = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void addClass(GtkWidget* w, const char* name) {
  gtk_style_context_add_class(gtk_widget_get_style_context(w), name);
}

GtkWidget* label(const char* text, const char* cls = nullptr, bool dim = false, bool wrap = false) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  if (cls) addClass(l, cls);
  if (dim) addClass(l, "dim-label");
  if (wrap) {
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    // A wrapping label asks for little width, so the window keeps its width.
    gtk_label_set_max_width_chars(GTK_LABEL(l), 40);
  }
  return l;
}

GtkWidget* column(int spacing) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  return box;
}

void pack(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0); }

std::string bufferText(GtkTextBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The preview scaled to fit the thumbnail's frame.
GtkWidget* thumbnailPicture(const ImageRef& preview) {
  // A null preview, another kind of image or an empty size gives a blank picture, which also keeps
  // the ratios below from dividing by zero.
  const auto* image = dynamic_cast<const PixbufImage*>(preview.get());
  if (!image || image->width() <= 0 || image->height() <= 0) return gtk_image_new();
  // The smaller ratio makes both sides fit and keeps the shape. A 1920 by 1080 image gives
  // min(0.0625, 0.074) = 0.0625 and becomes 120 by 67, the half pixel cut off. An image smaller
  // than the frame is enlarged by the same rule.
  const double scale = std::min(static_cast<double>(kThumbWidth) / image->width(),
                                static_cast<double>(kThumbHeight) / image->height());
  // A long, thin image could reach zero on its short side, which the scaler does not accept: 4000
  // by 10 gives 10 * 0.03 = 0.3, raised to 1.
  const int w = std::max(1, static_cast<int>(image->width() * scale));
  const int h = std::max(1, static_cast<int>(image->height() * scale));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image->pixbuf(), w, h, GDK_INTERP_BILINEAR);
  GtkWidget* picture = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  return picture;
}

// The arguments are taken by value because the coroutine can outlive its caller, which starts it
// detached and returns. The report must stay alive until addFiles finishes. `done` then gets true
// only if a result came back and was true; an empty optional counts as false.
Task<void> dropInto(ReportProblem* report, std::vector<fs::path> files,
                    std::shared_ptr<std::function<void(bool)>> done) {
  const std::optional<bool> any = co_await report->addFiles(std::move(files));
  (*done)(any && *any);
}

// Runs `fn(self)` on each click.
template <class F>
void onClicked(GtkWidget* button, F* self, void (*fn)(F*)) {
  using Bound = std::pair<F*, void (*)(F*)>;
  // A GTK signal carries one data pointer, so the object and the function travel together in a
  // heap pair. The closure's destroy notice deletes the pair when the handler goes away with its
  // button.
  auto run = +[](GtkButton*, gpointer data) {
    auto* bound = static_cast<Bound*>(data);
    bound->second(bound->first);
  };
  g_signal_connect_data(button, "clicked", G_CALLBACK(run), new Bound(self, fn),
                        +[](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace

std::string ReportWindow::chooserTitle(std::size_t room) {
  return "Choose up to " + std::to_string(room) + " more";
}

ReportWindow::ReportWindow(Setup setup) : setup_(std::move(setup)) {
  installCss();
  build();
  watching_ = setup_.report->observe([this] { refresh(); });
  // Shows what the report already holds, without waiting for a change.
  refresh();
}

ReportWindow::~ReportWindow() {
  // Cancelled first, so that no report change can call refresh on destroyed widgets.
  watching_.cancel();
  if (window_) gtk_widget_destroy(window_);
}

GtkWindow* ReportWindow::window() const { return GTK_WINDOW(window_); }

void ReportWindow::present() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void ReportWindow::hide() { gtk_widget_hide(window_); }

void ReportWindow::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Report a Problem");
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (setup_.app) gtk_window_set_application(GTK_WINDOW(window_), setup_.app);
  // Closing hides it: the window is made once and shows the same report again.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  // The window's handler runs before the focused widget gets the key, so Escape also works from
  // inside the note. Returning FALSE leaves other keys to normal handling.
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     if (event->keyval != GDK_KEY_Escape) return FALSE;
                     static_cast<ReportWindow*>(self)->setup_.report->close();
                     return TRUE;
                   }),
                   this);

  parts_.stack = gtk_stack_new();
  // Each face gets its own height; a homogeneous stack would keep the short thank-you face as tall
  // as the form.
  gtk_stack_set_homogeneous(GTK_STACK(parts_.stack), FALSE);
  gtk_stack_set_transition_type(GTK_STACK(parts_.stack), GTK_STACK_TRANSITION_TYPE_NONE);
  gtk_widget_set_size_request(parts_.stack, kContentWidth, -1);
  parts_.form = buildForm();
  parts_.thanks = buildThanks();
  gtk_stack_add_named(GTK_STACK(parts_.stack), parts_.form, "form");
  gtk_stack_add_named(GTK_STACK(parts_.stack), parts_.thanks, "thanks");
  gtk_container_add(GTK_CONTAINER(window_), parts_.stack);
  // A stack can switch only to a visible child, so both faces are shown now and refresh picks one.
  // The failure row and the spinner are marked no-show-all and stay hidden through this call.
  gtk_widget_show_all(parts_.stack);
}

GtkWidget* ReportWindow::buildForm() {
  GtkWidget* form = column(14);
  g_object_set(form, "margin", 20, nullptr);

  GtkWidget* heading = column(4);
  pack(heading, label("What went wrong?", "qm-report-headline"));
  pack(heading, label("What were you doing, what happened, and what did you expect instead?",
                      "qm-report-callout", true, true));
  pack(form, heading);

  parts_.note = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(parts_.note), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(parts_.note), 6);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(parts_.note), 6);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(parts_.note), 6);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(parts_.note), 6);
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(parts_.note), FALSE);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(scroller, -1, 130);
  gtk_container_add(GTK_CONTAINER(scroller), parts_.note);
  addClass(scroller, "qm-report-editor");
  pack(form, scroller);
  // Each edit sends the whole text. The check on updating_ skips the changes that refresh itself
  // makes, which would otherwise write the report's own value back while it is being read.
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(parts_.note)), "changed",
                   G_CALLBACK(+[](GtkTextBuffer* buffer, gpointer self) {
                     auto* w = static_cast<ReportWindow*>(self);
                     if (!w->updating_) w->setup_.report->setNote(bufferText(buffer));
                   }),
                   this);

  GtkWidget* shots = column(8);
  pack(shots, label("Screenshots", "qm-report-headline"));
  parts_.strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_valign(parts_.strip, GTK_ALIGN_START);
  pack(shots, parts_.strip);
  pack(shots, label("A screenshot shows what was on screen, your code included: remove any you "
                    "would rather not send. You can also drop image files here.",
                    "qm-report-caption", true, true));
  parts_.dropArea = shots;
  static const GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  // No highlight while a drag hovers; the drop is answered once its files are in.
  gtk_drag_dest_set(shots, GTK_DEST_DEFAULT_MOTION, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(shots, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, int, int, guint time,
                                  gpointer) -> gboolean {
                     GdkAtom target = gtk_drag_dest_find_target(w, context, nullptr);
                     if (target == GDK_NONE) return FALSE;
                     gtk_drag_get_data(w, context, target, time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(shots, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, int, int,
                                  GtkSelectionData* data, guint, guint time, gpointer self) {
                     std::vector<std::string> uris;
                     // Data that is not a URI list gives null. The empty list still goes to
                     // dropUris, because the drag source waits for the finish call made in the
                     // answer.
                     if (char** list = gtk_selection_data_get_uris(data)) {
                       for (char** u = list; *u; ++u) uris.emplace_back(*u);
                       g_strfreev(list);
                     }
                     // The answer can come after this handler has returned, when GTK may have let
                     // go of the context. The extra reference keeps it alive until then and is
                     // given back in the answer, so the answer must run exactly once.
                     g_object_ref(context);
                     static_cast<ReportWindow*>(self)->dropUris(uris, [context, time](bool ok) {
                       gtk_drag_finish(context, ok, FALSE, time);
                       g_object_unref(context);
                     });
                   }),
                   this);
  pack(form, shots);

  parts_.addTile = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(parts_.addTile), GTK_RELIEF_NONE);
  addClass(parts_.addTile, "qm-report-add");
  gtk_widget_set_size_request(parts_.addTile, kThumbWidth, kThumbHeight);
  GtkWidget* addFace = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_valign(addFace, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(addFace, GTK_ALIGN_CENTER);
  pack(addFace, gtk_image_new_from_icon_name("list-add-symbolic", GTK_ICON_SIZE_BUTTON));
  GtkWidget* addText = gtk_label_new("Add Image\u2026");
  addClass(addText, "qm-report-caption");
  pack(addFace, addText);
  gtk_container_add(GTK_CONTAINER(parts_.addTile), addFace);
  // A new widget has a floating reference that its first container takes over. Sinking it here
  // gives the window a reference of its own, so taking the tile out of the strip does not destroy
  // it.
  g_object_ref_sink(parts_.addTile);  // moved in and out of the strip
  onClicked<ReportWindow>(parts_.addTile, this, [](ReportWindow* w) { w->chooseImages(); });

  GtkWidget* emailBox = column(6);
  pack(emailBox, label("Your email (optional)", "qm-report-headline"));
  parts_.email = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(parts_.email), "Only used to reply to this report");
  // Enter in this field presses the window's default button, which refresh sets to Send on the
  // form.
  gtk_entry_set_activates_default(GTK_ENTRY(parts_.email), TRUE);
  g_signal_connect(parts_.email, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer self) {
                     auto* w = static_cast<ReportWindow*>(self);
                     if (!w->updating_) w->setup_.report->setEmail(gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   this);
  pack(emailBox, parts_.email);
  pack(form, emailBox);

  parts_.includeLog = gtk_check_button_new();
  GtkWidget* logText = column(2);
  pack(logText, label("Include Quillmere\u2019s recent log"));
  pack(logText, label("Often shows the cause. It can name your folders and branches, but holds "
                      "no code.",
                      "qm-report-caption", true, true));
  gtk_container_add(GTK_CONTAINER(parts_.includeLog), logText);
  g_signal_connect(parts_.includeLog, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                     auto* w = static_cast<ReportWindow*>(self);
                     if (!w->updating_) {
                       w->setup_.report->setIncludeLog(gtk_toggle_button_get_active(b));
                     }
                   }),
                   this);
  pack(form, parts_.includeLog);

  parts_.failure = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* warning = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_valign(warning, GTK_ALIGN_START);
  pack(parts_.failure, warning);
  parts_.failureText = label("", "qm-report-callout", false, true);
  gtk_label_set_selectable(GTK_LABEL(parts_.failureText), TRUE);
  gtk_box_pack_start(GTK_BOX(parts_.failure), parts_.failureText, TRUE, TRUE, 0);
  // Keeps show_all on the stack from revealing an empty warning. That call does not go down into
  // this row either, so its two children are shown by hand, and refresh then has only the row
  // itself to show or hide.
  gtk_widget_set_no_show_all(parts_.failure, TRUE);
  gtk_widget_show(warning);
  gtk_widget_show(parts_.failureText);
  pack(form, parts_.failure);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* sentTo =
      label("Sent to Quillmere\u2019s developer, with the app and Linux versions.",
            "qm-report-caption", true, true);
  gtk_widget_set_valign(sentTo, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(buttons), sentTo, TRUE, TRUE, 0);
  parts_.spinner = gtk_spinner_new();
  gtk_widget_set_no_show_all(parts_.spinner, TRUE);
  pack(buttons, parts_.spinner);
  parts_.cancel = gtk_button_new_with_label("Cancel");
  onClicked<ReportWindow>(parts_.cancel, this, [](ReportWindow* w) { w->setup_.report->close(); });
  pack(buttons, parts_.cancel);
  parts_.send = gtk_button_new_with_label("Send");
  addClass(parts_.send, "suggested-action");
  gtk_widget_set_can_default(parts_.send, TRUE);
  onClicked<ReportWindow>(parts_.send, this, [](ReportWindow* w) {
    // The button's sensitivity dates from the last refresh, so the report is asked again before a
    // send starts. The task runs detached, and its outcome is seen through the report's phase.
    if (!w->setup_.report->canSend()) return;
    spawn(w->setup_.executor, w->setup_.report->send()).detach();
  });
  pack(buttons, parts_.send);
  pack(form, buttons);
  return form;
}

GtkWidget* ReportWindow::buildThanks() {
  GtkWidget* face = column(14);
  g_object_set(face, "margin", 20, nullptr);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
  GtkWidget* check = gtk_image_new_from_icon_name("emblem-ok-symbolic", GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(check), 36);
  addClass(check, "qm-report-check");
  gtk_widget_set_valign(check, GTK_ALIGN_START);
  pack(row, check);
  GtkWidget* text = column(4);
  pack(text, label("Thank you. Your report was sent.", "qm-report-title"));
  pack(text, label("If you gave an email address, you may hear back there.", nullptr, true, true));
  GtkWidget* referenceRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_margin_top(referenceRow, 4);
  // The prefix is a separate label, so selecting the reference takes only its own text.
  pack(referenceRow, label("Reference: ", "qm-report-mono"));
  parts_.reference = label("", "qm-report-mono");
  gtk_label_set_selectable(GTK_LABEL(parts_.reference), TRUE);
  pack(referenceRow, parts_.reference);
  pack(text, referenceRow);
  gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
  pack(face, row);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  parts_.close = gtk_button_new_with_label("Close");
  addClass(parts_.close, "suggested-action");
  gtk_widget_set_can_default(parts_.close, TRUE);
  onClicked<ReportWindow>(parts_.close, this, [](ReportWindow* w) { w->setup_.report->close(); });
  gtk_box_pack_end(GTK_BOX(buttons), parts_.close, FALSE, FALSE, 0);
  pack(face, buttons);
  return face;
}

void ReportWindow::refresh() {
  ReportProblem& r = *setup_.report;
  // The setters below fire the same signals as the user's edits. The flag must cover all three and
  // be cleared afterwards, or later edits would not reach the report.
  updating_ = true;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(parts_.note));
  // Setting equal text would still move the cursor, and a keystroke can come back here through
  // setNote and the observer.
  if (bufferText(buffer) != r.note()) {
    gtk_text_buffer_set_text(buffer, r.note().c_str(), static_cast<int>(r.note().size()));
  }
  if (gtk_entry_get_text(GTK_ENTRY(parts_.email)) != r.email()) {
    gtk_entry_set_text(GTK_ENTRY(parts_.email), r.email().c_str());
  }
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(parts_.includeLog), r.includeLog());
  updating_ = false;

  const ReportPhase& phase = r.phase();
  const bool sent = phase.kind == ReportPhase::Kind::sent;
  const bool sending = phase.kind == ReportPhase::Kind::sending;
  gtk_stack_set_visible_child(GTK_STACK(parts_.stack), sent ? parts_.thanks : parts_.form);
  // phase.text has two uses: the reference once sent, and the failure message once failed. In
  // other phases both labels are emptied, so no old text stays behind.
  gtk_label_set_text(GTK_LABEL(parts_.reference), sent ? phase.text.c_str() : "");
  gtk_widget_set_sensitive(parts_.note, !sending);
  gtk_widget_set_sensitive(parts_.send, r.canSend());
  gtk_widget_set_visible(parts_.spinner, sending);
  if (sending) {
    gtk_spinner_start(GTK_SPINNER(parts_.spinner));
  } else {
    gtk_spinner_stop(GTK_SPINNER(parts_.spinner));
  }
  const bool failed = phase.kind == ReportPhase::Kind::failed;
  gtk_label_set_text(GTK_LABEL(parts_.failureText), failed ? phase.text.c_str() : "");
  gtk_widget_set_visible(parts_.failure, failed);
  // Enter must press a button on the face being shown, so the default moves along with it.
  gtk_window_set_default(GTK_WINDOW(window_), sent ? parts_.close : parts_.send);
  refreshImages();
}

void ReportWindow::refreshImages() {
  const auto& images = setup_.report->images();
  std::vector<std::string> ids;
  for (const auto& a : images) ids.push_back(a.id);
  const bool room = images.size() < ReportProblem::kMaxImages;
  const bool tileShown = gtk_widget_get_parent(parts_.addTile) != nullptr;
  // The strip is rebuilt only if the ids, their order or the need for the tile changed, since
  // refresh also runs for other edits. On the first call with no images both id lists are empty,
  // but there is room and the tile has no parent, so it goes on and adds the tile. Thumbnails are
  // matched by id alone, so a new preview needs a new id to be drawn.
  if (ids == shownIds_ && room == tileShown) return;
  shownIds_ = ids;
  // The list is GTK's copy, so removing children does not disturb the walk. The thumbnails are
  // destroyed as the strip lets go of them, and the pointers in removeButtons must go with them.
  GList* children = gtk_container_get_children(GTK_CONTAINER(parts_.strip));
  for (GList* c = children; c; c = c->next) {
    gtk_container_remove(GTK_CONTAINER(parts_.strip), GTK_WIDGET(c->data));
  }
  g_list_free(children);
  parts_.removeButtons.clear();
  for (const auto& a : images) {
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    addClass(frame, "qm-report-thumb");
    gtk_widget_set_size_request(frame, kThumbWidth, kThumbHeight);
    GtkWidget* picture = thumbnailPicture(a.preview);
    gtk_widget_set_valign(picture, GTK_ALIGN_CENTER);
    gtk_box_set_center_widget(GTK_BOX(frame), picture);
    gtk_container_add(GTK_CONTAINER(overlay), frame);
    GtkWidget* remove = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(remove), GTK_RELIEF_NONE);
    addClass(remove, "qm-report-remove");
    gtk_widget_set_tooltip_text(remove, "Don\u2019t send this image");
    atk_object_set_name(gtk_widget_get_accessible(remove), "Remove image");
    gtk_widget_set_halign(remove, GTK_ALIGN_END);
    gtk_widget_set_valign(remove, GTK_ALIGN_START);
    g_object_set(remove, "margin", 4, nullptr);
    // The button owns a copy of the id, freed along with it. The click handler therefore does not
    // depend on the images list or on positions that shift when an image is removed.
    g_object_set_data_full(G_OBJECT(remove), "qm-image-id", g_strdup(a.id.c_str()), g_free);
    g_signal_connect(remove, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(b), "qm-image-id"));
                       static_cast<ReportWindow*>(self)->setup_.report->remove(id);
                     }),
                     this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), remove);
    gtk_widget_show_all(overlay);
    pack(parts_.strip, overlay);
    parts_.removeButtons.push_back(remove);
  }
  // At the limit the tile stays without a parent, which is what tileShown tests next time. It was
  // outside the stack when build showed everything, so it is shown here.
  if (room) {
    pack(parts_.strip, parts_.addTile);
    gtk_widget_show_all(parts_.addTile);
  }
}

void ReportWindow::dropUris(const std::vector<std::string>& uris, std::function<void(bool)> done) {
  std::vector<fs::path> files;
  for (const auto& uri : uris) {
    // Gives null for a URI that is not a local file and decodes the rest: a name written as
    // a%20b.png becomes "a b.png".
    if (char* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
      files.emplace_back(file);
      g_free(file);
    }
  }
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
  // Started even when no path is left, so that `done` is still answered.
  spawn(setup_.executor, dropInto(setup_.report, std::move(files), answer)).detach();
}

void ReportWindow::chooseImages() {
  const std::size_t have = setup_.report->images().size();
  // Besides leaving a full report alone, this keeps the unsigned subtraction below from wrapping
  // round to a huge number.
  if (have >= ReportProblem::kMaxImages) return;
  const std::size_t room = ReportProblem::kMaxImages - have;
  // Both choosers end here. An empty list means that nothing was chosen, so no task starts. Nobody
  // waits for the outcome, so the answer is dropped.
  auto chosen = [this](std::vector<fs::path> files) {
    if (files.empty()) return;
    auto ignore = std::make_shared<std::function<void(bool)>>([](bool) {});
    spawn(setup_.executor, dropInto(setup_.report, std::move(files), ignore)).detach();
  };
  if (setup_.chooseFiles) {
    setup_.chooseFiles(GTK_WINDOW(window_), room, chosen);
    return;
  }
  const std::string title = chooserTitle(room);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Images");
  gtk_file_filter_add_pixbuf_formats(filter);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // The dialog responds after this method has returned, so the callback is copied to the heap and
  // the dialog's reference is kept. The response handler releases both, on cancel too, where the
  // list stays empty.
  auto* callback = new std::function<void(std::vector<fs::path>)>(chosen);
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* fn = static_cast<std::function<void(std::vector<fs::path>)>*>(data);
                     std::vector<fs::path> files;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n; n = n->next) {
                         files.emplace_back(static_cast<char*>(n->data));
                       }
                       g_slist_free_full(names, g_free);
                     }
                     (*fn)(std::move(files));
                     delete fn;
                     g_object_unref(d);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace qm::desktop
