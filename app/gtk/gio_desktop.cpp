/*
 * Hands URLs, files and folders to other programs through GIO. Everything that opens goes through
 * launchDefault(), which is also the fallback when revealing a file over D-Bus fails, at once or
 * later in the reply callback.
 */
#include "gtk/gio_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

#include "core/platform/system_log.h"

namespace qm::desktop {
namespace {

void launchDefault(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    systemLog().write(std::string("could not open ") + uri + ": " +
                      (error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
}

std::string fileUri(const std::filesystem::path& file) {
  GFile* f = g_file_new_for_path(file.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

}  // namespace

void GioDesktop::open_url(const std::string& url) { launchDefault(url.c_str()); }

void GioDesktop::open_file(const std::filesystem::path& file) {
  launchDefault(fileUri(file).c_str());
}

void GioDesktop::reveal_file(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // Without a session bus there is no file manager to ask, so the containing folder is opened
  // without selecting the file.
  if (!bus) {
    g_clear_error(&error);
    open_file(file.parent_path());
    return;
  }
  const std::string uri = fileUri(file);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  // The call returns before the reply comes, so the folder has to outlive this method. The
  // callback takes ownership and frees it on success and failure alike.
  auto* folder = new std::filesystem::path(file.parent_path());
  // After 5000 ms without a reply the call fails and the callback opens the folder.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::filesystem::path> fallback(static_cast<std::filesystem::path*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        g_clear_error(&err);
        launchDefault(fileUri(*fallback).c_str());
      },
      folder);
  // The pending call holds its own reference to the connection.
  g_object_unref(bus);
}

void GioDesktop::beep() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

}  // namespace qm::desktop
