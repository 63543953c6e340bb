#pragma once
// The self-test's view of the running app on GTK: the server supervisor, the
// delegate's last browser tab (its web view's scripts and pictures, a
// synthesised click), the settings window found by its title, the CLIPBOARD
// selection read asynchronously, stderr, and the delegate's quit.
//
// GTK main thread only. The pieces it is given outlive it (the app's shell).
#include <functional>
#include <memory>

#include "core/selftest/self_test_app.h"
#include "core/shell/browser_windows.h"

namespace qm::desktop {

class AppDelegate;
class ServerController;
class WindowSystem;

class GtkSelfTestApp final : public SelfTestApp {
 public:
  struct Setup {
    ServerController* server = nullptr;
    AppDelegate* delegate = nullptr;
    WindowSystem* windows = nullptr;
    std::function<void()> showSettings;
    std::function<void()> quit;
  };
  explicit GtkSelfTestApp(Setup setup);

  ServerPhase phase() const override;
  std::string summary() const override;
  std::int64_t port() const override;
  std::string failureMessage(const ServerFailure& failure) const override;
  std::shared_ptr<SelfTestBrowser> lastBrowser() override;
  void showSettings() override;
  std::shared_ptr<SelfTestWindow> settingsWindow() override;
  void readClipboard(std::function<void(std::optional<std::string>)> done) override;
  void resetClipboard(const std::optional<std::string>& text) override;
  void log(const std::string& line) override;
  void quit() override;

  // The title the settings window carries.
  static constexpr const char* kSettingsTitle = "Quillmere Settings";

 private:
  Setup setup_;
};

}  // namespace qm::desktop
