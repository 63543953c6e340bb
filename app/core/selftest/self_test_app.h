#pragma once
// SelfTestApp: the app as the self-test sees it: the server's published state,
// the last browser window (its page, pictures and a real click), the settings
// window, the clipboard, the stderr line and the quit. The GTK layer gives the
// real one; tests give fakes on a virtual clock.
//
// Main thread only. Every asynchronous call completes its callback at most
// once, on the main thread; a callback dropped uncalled means "no value".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/supervisor/server_phase.h"

namespace qm::desktop {

// One browser window, held for the run; its calls do nothing once the window
// is gone.
class SelfTestBrowser {
 public:
  using Value = std::function<void(std::optional<nlohmann::json>)>;
  virtual ~SelfTestBrowser() = default;
  virtual void navigate(const std::string& url) = 0;
  // The script's value as JSON; nothing on an error.
  virtual void evaluate(const std::string& script, Value done) = 0;
  // A function body with named arguments, awaited when it returns a promise.
  virtual void callAsync(const std::string& body, const nlohmann::json& arguments, Value done) = 0;
  // The web view's own picture of its visible area, as a PNG file.
  virtual void pictureOfPage(const std::filesystem::path& file, std::function<void()> done) = 0;
  // The window's drawing, native views such as the status overlay included.
  virtual void pictureOfWindow(const std::filesystem::path& file, std::function<void()> done) = 0;
  // Activates the app and makes this window key and front.
  virtual void bringForward() = 0;
  // One real left click at a page point, through the synthesised input.
  virtual void click(double x, double y) = 0;
};

// The settings window as found by its title.
class SelfTestWindow {
 public:
  virtual ~SelfTestWindow() = default;
  virtual int width() const = 0;  // the content area, whole points
  virtual int height() const = 0;
  virtual void picture(const std::filesystem::path& file, std::function<void()> done) = 0;
  virtual void close() = 0;
};

class SelfTestApp {
 public:
  virtual ~SelfTestApp() = default;
  virtual ServerPhase phase() const = 0;
  virtual std::string summary() const = 0;
  virtual std::int64_t port() const = 0;
  // The user text of a failed phase.
  virtual std::string failureMessage(const ServerFailure& failure) const = 0;
  // The last browser window, if any.
  virtual std::shared_ptr<SelfTestBrowser> lastBrowser() = 0;
  // Opens the settings window as the menu does.
  virtual void showSettings() = 0;
  // The first of the app's windows titled "Quillmere Settings".
  virtual std::shared_ptr<SelfTestWindow> settingsWindow() = 0;
  // The clipboard's text; nothing when it holds none.
  virtual void readClipboard(std::function<void(std::optional<std::string>)> done) = 0;
  // Empties the clipboard, then puts `text` back when given.
  virtual void resetClipboard(const std::optional<std::string>& text) = 0;
  // One line to standard error.
  virtual void log(const std::string& line) = 0;
  // Ends the app through its ordinary quit.
  virtual void quit() = 0;
};

}  // namespace qm::desktop
