#pragma once
// Screenshots of the X root window for the window tests: each is kept as
// <build>/ui-artifacts/<name>.png for a person to look at, and its pixels can
// be searched. Opens its own display connection; call after gtk_init_check.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop::testing {

struct Screenshot {
  std::size_t width = 0;
  std::size_t height = 0;
  std::filesystem::path file;
  // Pixels whose red, green and blue are each within `tolerance` of `rgb`.
  std::size_t count(std::uint32_t rgb, int tolerance = 2) const;
  std::string rgbBytes;  // width * height * 3
};

// Takes the root window and writes it under `name`; nothing without a display.
std::optional<Screenshot> takeScreenshot(const std::string& name);

}  // namespace qm::desktop::testing
