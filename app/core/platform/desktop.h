#pragma once
// Desktop: what the app asks of the user's desktop: open a URL or a file with
// its default application, show a file in the file manager, sound the alert.
// The GIO implementation lives in app_gtk. Isolated runs get RecordingDesktop
// instead, so a test never opens anything on the machine it runs on.
// Main executor's thread only.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

class TestHooks;

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void open_url(const std::string& url) = 0;
  virtual void open_file(const std::filesystem::path& file) = 0;
  // Selects the file in the file manager, or opens its folder when that fails.
  virtual void reveal_file(const std::filesystem::path& file) = 0;
  virtual void beep() = 0;
};

// Keeps each call as "<verb> <argument>" ("open-url <url>", "beep") and traces it
// under "desktop".
class RecordingDesktop final : public Desktop {
 public:
  explicit RecordingDesktop(const TestHooks& hooks) : hooks_(hooks) {}
  void open_url(const std::string& url) override { record("open-url " + url); }
  void open_file(const std::filesystem::path& file) override {
    record("open-file " + file.string());
  }
  void reveal_file(const std::filesystem::path& file) override {
    record("reveal-file " + file.string());
  }
  void beep() override { record("beep"); }
  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  const TestHooks& hooks_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace qm::desktop
