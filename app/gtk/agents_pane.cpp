/*
 * Builds two sets of GTK settings controls, and keeps the agents' set in step with its model. The
 * constructor creates those widgets once; from then on redraw() only writes the model's rows,
 * button title, message and command into them. A redraw follows when the slot appears, when the
 * install button is clicked and when the port changes; on appearing, the model is refreshed first.
 * The update switch stands apart: it has no object behind it, and its callback lives as long as
 * its signal connection.
 */
#include "gtk/agents_pane.h"

#include <gtk/gtk.h>

#include <vector>

#include "core/settings/app_settings.h"

namespace qm::desktop {
namespace {

constexpr int kMaxChars = 50;

void addClass(GtkWidget* widget, const char* name) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

GtkWidget* note(const std::string& text) {
  GtkWidget* label = gtk_label_new(nullptr);
  // The escaping variant is needed because the text goes into markup: a plain "&" or "<" in it
  // would make the markup invalid. The returned string is ours to free.
  char* markup = g_markup_printf_escaped("<small>%s</small>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kMaxChars);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  addClass(label, "dim-label");
  return label;
}

// Adds a bold header and a frame to the pane, and returns the box inside the frame, so callers
// pack their rows there and not into the pane.
GtkWidget* section(GtkWidget* pane, const char* header) {
  GtkWidget* label = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<b>%s</b>", header);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(pane), label, FALSE, FALSE, 0);
  GtkWidget* frame = gtk_frame_new(nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(frame), box);
  gtk_box_pack_start(GTK_BOX(pane), frame, FALSE, FALSE, 0);
  return box;
}

GtkWidget* labelled(GtkWidget* section, const std::string& title, GtkWidget* value) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* label = gtk_label_new(title.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_widget_set_halign(value, GTK_ALIGN_END);
  gtk_box_pack_end(GTK_BOX(row), value, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(section), row, FALSE, FALSE, 0);
  return row;
}

}  // namespace

// What the pane keeps between redraws. The model and settings are borrowed and must outlive the
// pane; the widget pointers are borrowed too, as the containers own the widgets. The port
// subscription is declared last and so destroyed first, while the other members still exist.
struct AgentsPane::Widgets {
  AgentsModel* model = nullptr;
  AppSettings* settings = nullptr;
  std::function<void(const std::string&)> copy;
  struct Row {
    GtkWidget* icon;
    GtkWidget* text;
  };
  // In the order of the model's rows at construction; redraw() pairs the two lists by index.
  std::vector<Row> rows;
  GtkWidget* button = nullptr;
  GtkWidget* message = nullptr;
  GtkWidget* command = nullptr;
  Subscription port;
};

// The signal handlers receive raw pointers to the pane or its widget record, and the destructor
// does not disconnect them, so the pane has to live as long as the slot's widgets can emit
// signals.
AgentsPane::AgentsPane(GtkWidget* slot, AgentsModel& model, AppSettings& settings,
                       std::function<void(const std::string&)> copy)
    : w_(std::make_unique<Widgets>()) {
  w_->model = &model;
  w_->settings = &settings;
  w_->copy = std::move(copy);

  GtkWidget* skill = section(slot, "Agent skill");
  for (const auto& row : model.rows()) {
    GtkWidget* value = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* icon = gtk_image_new_from_icon_name("content-loading-symbolic", GTK_ICON_SIZE_MENU);
    GtkWidget* text = gtk_label_new(row.text.c_str());
    gtk_box_pack_start(GTK_BOX(value), icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(value), text, FALSE, FALSE, 0);
    gtk_widget_set_name(value, ("qm-agent-" + row.id).c_str());
    labelled(skill, row.name, value);
    w_->rows.push_back({icon, text});
  }
  GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  w_->button = gtk_button_new_with_label("");
  gtk_widget_set_name(w_->button, "qm-install-skill");
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast; the pane travels as the data pointer instead.
  g_signal_connect(w_->button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<AgentsPane*>(data);
                     self->w_->model->install();
                     // The title and message may differ after install(), so they are written again
                     // at once.
                     self->redraw();
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(line), w_->button, FALSE, FALSE, 0);
  w_->message = gtk_label_new("");
  gtk_widget_set_name(w_->message, "qm-install-message");
  gtk_label_set_line_wrap(GTK_LABEL(w_->message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(w_->message), kMaxChars);
  gtk_label_set_xalign(GTK_LABEL(w_->message), 0);
  addClass(w_->message, "dim-label");
  gtk_box_pack_start(GTK_BOX(line), w_->message, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(skill), line, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(skill), note(std::string(AgentsModel::kNote)), FALSE, FALSE, 0);

  GtkWidget* api = section(slot, "Agent API");
  GtkWidget* value = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  w_->command = gtk_label_new("");
  gtk_widget_set_name(w_->command, "qm-agent-command");
  gtk_label_set_selectable(GTK_LABEL(w_->command), TRUE);
  // Shortening in the middle keeps both the start and the end of a long command visible.
  gtk_label_set_ellipsize(GTK_LABEL(w_->command), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_max_width_chars(GTK_LABEL(w_->command), kMaxChars);
  // Has to follow the selectable call, which makes the label focusable. The text can still be
  // selected with the mouse, but keyboard focus skips it.
  gtk_widget_set_can_focus(w_->command, FALSE);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_family_new("monospace"));
  pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_SMALL));
  gtk_label_set_attributes(GTK_LABEL(w_->command), attrs);
  // The list owns the attributes inserted above, and the label holds its own reference to the
  // list, so only ours is dropped here.
  pango_attr_list_unref(attrs);
  gtk_box_pack_start(GTK_BOX(value), w_->command, TRUE, TRUE, 0);
  GtkWidget* copyButton = gtk_button_new_from_icon_name("edit-copy-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_name(copyButton, "qm-copy-command");
  gtk_button_set_relief(GTK_BUTTON(copyButton), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(copyButton, "Copy");
  g_signal_connect(copyButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* w = static_cast<Widgets*>(data);
                     // Builds the command from the port at the time of the click, not from the
                     // label. The copy function must not be empty, as calling an empty
                     // std::function throws.
                     w->copy(AgentsModel::command(w->settings->port.get()));
                   }),
                   w_.get());
  gtk_box_pack_start(GTK_BOX(value), copyButton, FALSE, FALSE, 0);
  labelled(api, "Instructions", value);

  // "map" comes each time the slot is about to appear on screen, not just the first time, so
  // returning to the pane refreshes the model.
  g_signal_connect(slot, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<AgentsPane*>(data);
                     self->w_->model->refresh();
                     self->redraw();
                   }),
                   this);
  w_->port = settings.port.subscribe([this](const std::int64_t&) { redraw(); });
  // Shows every child, the message label included, so it has to come before redraw(), which hides
  // that label again when there is no message.
  gtk_widget_show_all(slot);
  redraw();
}

AgentsPane::~AgentsPane() = default;

void AgentsPane::redraw() {
  const auto rows = w_->model->rows();
  // Bounded by both lists, since rows are not added or removed after construction: with three row
  // widgets and four model rows, the fourth is not shown.
  for (std::size_t i = 0; i < rows.size() && i < w_->rows.size(); ++i) {
    const auto& r = rows[i];
    gtk_image_set_from_icon_name(GTK_IMAGE(w_->rows[i].icon),
                                 r.current ? "emblem-ok-symbolic" : "content-loading-symbolic",
                                 GTK_ICON_SIZE_MENU);
    gtk_label_set_text(GTK_LABEL(w_->rows[i].text), r.text.c_str());
    for (GtkWidget* part : {w_->rows[i].icon, w_->rows[i].text}) {
      GtkStyleContext* style = gtk_widget_get_style_context(part);
      // The two style classes exclude each other, so each branch removes the other one; otherwise
      // a row that changed state would carry both.
      if (r.current) {
        gtk_style_context_remove_class(style, "dim-label");
        gtk_style_context_add_class(style, "qm-current");
      } else {
        gtk_style_context_remove_class(style, "qm-current");
        gtk_style_context_add_class(style, "dim-label");
      }
    }
  }
  gtk_button_set_label(GTK_BUTTON(w_->button), w_->model->buttonTitle().c_str());
  const auto& message = w_->model->message();
  gtk_label_set_text(GTK_LABEL(w_->message), message.value_or("").c_str());
  // Hidden as well as emptied, so that an absent message takes no space in the line.
  gtk_widget_set_visible(w_->message, message.has_value());
  gtk_label_set_text(GTK_LABEL(w_->command),
                     AgentsModel::command(w_->settings->port.get()).c_str());
}

void addUpdateSettings(GtkWidget* slot, bool automatic, std::function<void(bool)> changed) {
  GtkWidget* frame = gtk_frame_new(nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(frame), box);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* label = gtk_label_new("Check for updates automatically");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  GtkWidget* sw = gtk_switch_new();
  gtk_widget_set_name(sw, "qm-automatic-updates");
  // Set before the signal is connected, so the initial value does not reach the callback as a
  // change.
  gtk_switch_set_active(GTK_SWITCH(sw), automatic);
  gtk_widget_set_valign(sw, GTK_ALIGN_CENTER);
  gtk_box_pack_end(GTK_BOX(row), sw, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box),
                     note("Once a day. Quillmere tells you when a new version is out; it never "
                          "downloads or installs anything itself."),
                     FALSE, FALSE, 0);
  // The handler takes a plain data pointer, so the callback moves to the heap. The connection owns
  // it: the destroy function passed below deletes it when the handler is disconnected or the
  // switch goes away.
  auto* fn = new std::function<void(bool)>(std::move(changed));
  g_signal_connect_data(
      sw, "notify::active", G_CALLBACK(+[](GObject* s, GParamSpec*, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(gtk_switch_get_active(GTK_SWITCH(s)));
      }),
      fn, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_box_pack_start(GTK_BOX(slot), frame, FALSE, FALSE, 0);
  // Shows only the new frame; doing this on the slot would also reveal children that other code
  // keeps hidden.
  gtk_widget_show_all(frame);
}

}  // namespace qm::desktop
