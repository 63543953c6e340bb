#pragma once
// A stand-in for the desktop's notification service on the test's private
// session bus: it owns org.freedesktop.Notifications, answers the calls a
// sender makes (Notify, GetCapabilities, GetServerInformation,
// CloseNotification) as a real service would, and keeps every notice it was
// given. Served on the thread's default main context: a test iterates it (for
// example with run_until) while it waits for a notice. GTK main thread only.
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace qm::desktop::testing {

class NotificationService {
 public:
  struct Notice {
    std::string appName;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // identifier, label, identifier, label, ...
  };

  NotificationService();
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // True once the bus has given this service the name.
  bool owned() const { return owned_; }
  const std::vector<Notice>& notices() const { return notices_; }

 private:
  static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, void* self);

  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  unsigned ownership_ = 0;
  bool owned_ = false;
  std::vector<Notice> notices_;
};

}  // namespace qm::desktop::testing
