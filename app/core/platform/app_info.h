#pragma once
// AppInfo: the app's version and build texts and its identifiers, fixed when
// the app is built ("dev" and "0" when the build gave none).
#include <string_view>

#include "core/platform/build_settings.h"

namespace qm::desktop {

struct AppInfo {
  static constexpr std::string_view version = build::kVersion;
  static constexpr std::string_view build = build::kBuild;
  static constexpr std::string_view appId = build::kAppId;
  static constexpr std::string_view displayName = "Quillmere";
};

}  // namespace qm::desktop
