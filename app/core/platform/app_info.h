#pragma once
// AppInfo: the app's version and build texts and its identifiers, fixed when
// the app is built ("dev" and "0" when the build gave none).
#include <string>
#include <string_view>

#include "core/platform/build_settings.h"

namespace qm::desktop {

struct AppInfo {
  static constexpr std::string_view version = build::kVersion;
  static constexpr std::string_view build = build::kBuild;
  static constexpr std::string_view appId = build::kAppId;
  static constexpr std::string_view displayName = "Quillmere";

  // The version as a person reads it: "2.1.0 (210)", or "2.1.0" alone when
  // the build gave no number (an empty one or "0").
  static std::string versionText(std::string_view release, std::string_view number) {
    std::string text(release);
    if (!number.empty() && number != "0") text.append(" (").append(number).append(")");
    return text;
  }
};

}  // namespace qm::desktop
