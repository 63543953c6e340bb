#pragma once
// LoginItem: whether the app opens when the person logs in, as the desktop
// session sees it. The XDG form is an autostart entry,
// org.quillmere.Quillmere.desktop in $XDG_CONFIG_HOME/autostart, that starts
// this executable with --login-item.
//
// Main executor's thread only; calls are synchronous and touch only that file
// and its folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // What the session would do at the next login.
  virtual bool enabled() const = 0;
  // Registers (true) or removes (false) the item; the system's message when that fails.
  virtual std::optional<std::string> set(bool on) = 0;
};

class AutostartLoginItem final : public LoginItem {
 public:
  struct Setup {
    std::filesystem::path autostartDir;  // <config home>/autostart
    std::filesystem::path executable;    // the program the entry starts
    // A test run on the real home folder must not register anything: with
    // `isolated` set, set() refuses while the folder lies inside `realHome`.
    bool isolated = false;
    std::optional<std::filesystem::path> realHome;
  };

  explicit AutostartLoginItem(Setup setup) : setup_(std::move(setup)) {}

  std::filesystem::path file() const;
  // A regular file with a [Desktop Entry] group that neither hides itself
  // (Hidden=true) nor is switched off (X-GNOME-Autostart-enabled=false).
  bool enabled() const override;
  // On: the entry is written whole through a temporary file beside it (0644),
  // missing folders made 0700. Off: the file goes; an absent one is success.
  std::optional<std::string> set(bool on) override;

  static constexpr std::string_view kRefused =
      "Not changed: this test run uses the real home folder.";

 private:
  bool refused() const;
  Setup setup_;
};

// The entry's text for `executable`; nothing when the path cannot be written
// in an Exec line (it holds a line break).
std::optional<std::string> autostartEntry(const std::filesystem::path& executable);
// One Exec argument as a key file holds it: quoted by the Desktop Entry rules
// when it carries a reserved character, "%" doubled, then the key file's own
// escapes. Nothing for text with a line break.
std::optional<std::string> execArgument(std::string_view argument);

}  // namespace qm::desktop
