/*
 * Exports an object on the session bus and then asks for the well-known name, so a sender that
 * finds the name also finds the methods behind it. Incoming calls land in onCall, which appends
 * each Notify to notices_ and answers every call at once. Both the calls and the changes of owned_
 * are delivered by the main context, so nothing moves until the test iterates it, and owned_ is
 * still false when the constructor returns.
 */
#include "tests/support/notification_service.h"

#include <gio/gio.h>

#include <stdexcept>

namespace qm::desktop::testing {
namespace {

// GDBus checks incoming arguments against these signatures before onCall runs, so the types here
// must stay in step with the format strings used there.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification">
      <arg direction="in" type="u" name="id"/>
    </method>
    <method name="GetCapabilities">
      <arg direction="out" type="as" name="capabilities"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" type="s" name="name"/>
      <arg direction="out" type="s" name="vendor"/>
      <arg direction="out" type="s" name="version"/>
      <arg direction="out" type="s" name="spec_version"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>)";

}  // namespace

NotificationService::NotificationService() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    // The text is copied first because clearing the error frees it.
    const std::string message = error ? error->message : "no session bus";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The two null slots are the property getter and setter; the interface declares no properties.
  static const GDBusInterfaceVTable vtable = {
      &NotificationService::onCall, nullptr, nullptr, {}};
  registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                                    node->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go.
  g_dbus_node_info_unref(node);
  ownership_ = g_bus_own_name_on_connection(
      bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer self) {
        static_cast<NotificationService*>(self)->owned_ = true;
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        static_cast<NotificationService*>(self)->owned_ = false;
      },
      this, nullptr);
}

NotificationService::~NotificationService() {
  // Undone in reverse order: the name goes first, then the object behind it, and the connection
  // both depend on last.
  if (ownership_) g_bus_unown_name(ownership_);
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  if (bus_) g_object_unref(bus_);
}

void NotificationService::onCall(GDBusConnection*, const char*, const char*, const char*,
                                 const char* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, void* self) {
  auto* service = static_cast<NotificationService*>(self);
  const std::string name = method;
  if (name == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // "&s" lends pointers into parameters, so the strings are copied into the Notice; the actions
    // iterator and the hints are handed over and must be released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    Notice notice{app, summary, body, {}};
    const char* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) notice.actions.emplace_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    service->notices_.push_back(std::move(notice));
    // The id is the count after the push, so the first notice gets 1 and the second 2, never the 0
    // that means "replaces nothing". A replacing notice is stored as a further entry with a new
    // id.
    const auto id = static_cast<guint32>(service->notices_.size());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    const char* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", const_cast<char**>(caps)));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "stand-in", "quillmere tests", "1", "1.2"));
  } else {
    // Of the declared methods only CloseNotification gets here; a null value sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace qm::desktop::testing
