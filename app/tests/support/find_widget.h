#pragma once
// The first widget under `root`, in tree order, whose name is `name`.
#include <gtk/gtk.h>

#include <string>

namespace qm::desktop::testing {

inline GtkWidget* findNamed(GtkWidget* root, const std::string& name) {
  if (gtk_widget_get_name(root) == name) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findNamed(GTK_WIDGET(c->data), name);
  g_list_free(children);
  return found;
}

}  // namespace qm::desktop::testing
