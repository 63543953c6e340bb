/*
 * Keeps one GTK layer in step with the server's phase. Phase deliveries, the halted flag and the
 * dialog flag all lead through modelFor to a complete OverlayModel, and render rebuilds the
 * content from it unless it equals the one on show. The layer, icon and column last as long as the
 * object, while the title, message, spinner and button pointers refer to the current content and
 * are replaced on each rebuild.
 */
#include "gtk/status_overlay.h"

#include <gtk/gtk.h>

#include "core/supervisor/server_controller.h"

namespace qm::desktop {
namespace {

constexpr int kIconSize = 80;
// About 520 px of the default font.
constexpr int kTextWidthChars = 64;

GtkWidget* appIcon() {
  GList* icons = gtk_window_get_default_icon_list();
  GtkWidget* image = nullptr;
  // The first icon is scaled to size. Only the list is freed afterwards, since its pixbufs still
  // belong to GTK.
  if (icons) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(GDK_PIXBUF(icons->data), kIconSize, kIconSize,
                                                GDK_INTERP_BILINEAR);
    image = gtk_image_new_from_pixbuf(scaled);
    // The image holds its own reference to the pixbuf.
    g_object_unref(scaled);
    g_list_free(icons);
  } else {
    const char* name = gtk_window_get_default_icon_name();
    image = gtk_image_new_from_icon_name(name ? name : "application-x-executable",
                                         GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(image), kIconSize);
  }
  gtk_widget_set_size_request(image, kIconSize, kIconSize);
  return image;
}

GtkWidget* wrappingLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kTextWidthChars);
  return label;
}

// Points at the overlay's own actions_, so a button must not outlive the overlay; destroying the
// layer in the destructor ensures that.
struct ButtonData {
  const OverlayActions* actions;
  OverlayAction action;
};

}  // namespace

StatusOverlay::StatusOverlay(ServerController& server, OverlayActions actions)
    : server_(server), actions_(std::move(actions)) {
  layer_ = gtk_event_box_new();
  g_object_ref_sink(layer_);
  gtk_style_context_add_class(gtk_widget_get_style_context(layer_), GTK_STYLE_CLASS_BACKGROUND);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  g_object_set(column, "margin", 40, nullptr);
  gtk_box_pack_start(GTK_BOX(column), appIcon(), FALSE, FALSE, 0);
  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_box_pack_start(GTK_BOX(column), content_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(layer_), column);
  gtk_widget_show_all(column);
  // Keeps a show_all on the surrounding tab from bringing back a layer that setShown(false) has
  // hidden.
  gtk_widget_set_no_show_all(layer_, TRUE);
  gtk_widget_show(layer_);
  // Focus cannot be taken before the layer is on screen, so it is tried again each time the layer
  // is mapped.
  g_signal_connect(layer_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<StatusOverlay*>(self)->focusDefault();
                   }),
                   this);
  // Fills the layer before any delivery; if one then brings an equal model, render ignores it.
  render(modelFor(server_.phase()));
  phase_ = server_.subscribePhase([this](const ServerPhase& phase) { render(modelFor(phase)); });
  if (actions_.watchChoices) {
    choices_ = actions_.watchChoices([this](bool up) {
      choicesUp_ = up;
      render(modelFor(server_.phase()));
    });
  }
}

OverlayModel StatusOverlay::modelFor(const ServerPhase& phase) const {
  OverlayModel model = OverlayModel::of(phase, server_.port(), server_.failureContext(), halted_);
  // Without its buttons the model differs from the one on show, so render rebuilds the panel, and
  // does so again when the dialog closes.
  if (choicesUp_) model.buttons.clear();
  return model;
}

void StatusOverlay::setHalted(bool halted) {
  halted_ = halted;
  render(modelFor(server_.phase()));
}

StatusOverlay::~StatusOverlay() {
  // The callbacks capture this object, so they are cancelled and disconnected before the widgets
  // go.
  phase_.cancel();
  choices_.cancel();
  g_signal_handlers_disconnect_by_data(layer_, this);
  gtk_widget_destroy(layer_);
  g_object_unref(layer_);
}

void StatusOverlay::setShown(bool shown) {
  if (shown) {
    gtk_widget_show(layer_);
  } else {
    gtk_widget_hide(layer_);
  }
}

// Reports the layer's own flag: it can be true while the tab around it is hidden.
bool StatusOverlay::shown() const { return gtk_widget_get_visible(layer_); }

void StatusOverlay::render(const OverlayModel& model) {
  // The flag lets the first model through even if it equals a default-constructed one. Skipping
  // equal models keeps the spinner turning and leaves the focus where the user put it.
  if (rendered_ && model == model_) return;
  rendered_ = true;
  model_ = model;
  // The pointers are dropped before the widgets they refer to are destroyed.
  buttons_.clear();
  title_ = message_ = spinner_ = nullptr;
  // This list is a copy of the children, so destroying them while walking it is fine.
  GList* old = gtk_container_get_children(GTK_CONTAINER(content_));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  gtk_box_set_spacing(GTK_BOX(content_), model.panel ? 12 : 10);

  if (!model.panel) {
    spinner_ = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner_));
    gtk_box_pack_start(GTK_BOX(content_), spinner_, FALSE, FALSE, 0);
    message_ = wrappingLabel(model.progress);
    gtk_style_context_add_class(gtk_widget_get_style_context(message_), GTK_STYLE_CLASS_DIM_LABEL);
    gtk_box_pack_start(GTK_BOX(content_), message_, FALSE, FALSE, 0);
    gtk_widget_show_all(content_);
    return;
  }
  title_ = wrappingLabel("");
  // The title is escaped, as an ampersand in it would otherwise make the markup invalid.
  char* markup = g_markup_printf_escaped("<span size=\"larger\" weight=\"600\">%s</span>",
                                         model.title.c_str());
  gtk_label_set_markup(GTK_LABEL(title_), markup);
  g_free(markup);
  gtk_box_pack_start(GTK_BOX(content_), title_, FALSE, FALSE, 0);
  message_ = wrappingLabel(model.message);
  gtk_label_set_selectable(GTK_LABEL(message_), model.selectable);
  gtk_style_context_add_class(gtk_widget_get_style_context(message_), GTK_STYLE_CLASS_DIM_LABEL);
  gtk_box_pack_start(GTK_BOX(content_), message_, FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
  for (std::size_t i = 0; i < model.buttons.size(); ++i) {
    GtkWidget* button = gtk_button_new_with_label(model.buttons[i].title.c_str());
    if (i == 0) {
      // GTK needs this before focusDefault can make the button the window's default.
      gtk_widget_set_can_default(button, TRUE);
      gtk_style_context_add_class(gtk_widget_get_style_context(button),
                                  GTK_STYLE_CLASS_SUGGESTED_ACTION);
    }
    // The button's data is freed along with the signal connection, when a rebuild or the
    // destructor destroys the button.
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
          auto* data = static_cast<ButtonData*>(d);
          data->actions->run(data->action);
        }),
        new ButtonData{&actions_, model.buttons[i].action},
        +[](gpointer d, GClosure*) { delete static_cast<ButtonData*>(d); },
        static_cast<GConnectFlags>(0));
    gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
    buttons_.push_back(button);
  }
  gtk_box_pack_start(GTK_BOX(content_), row, FALSE, FALSE, 0);
  gtk_widget_show_all(content_);
  focusDefault();
}

void StatusOverlay::focusDefault() {
  // Called from both render and the map handler: a panel built while hidden stops here and gets
  // its focus on mapping.
  if (buttons_.empty() || !gtk_widget_get_mapped(layer_)) return;
  GtkWidget* top = gtk_widget_get_toplevel(layer_);
  // A layer not yet placed in a window has some other widget as its toplevel, which has no default
  // button to set.
  if (!GTK_IS_WINDOW(top)) return;
  gtk_widget_grab_default(buttons_.front());
  gtk_widget_grab_focus(buttons_.front());
}

}  // namespace qm::desktop
