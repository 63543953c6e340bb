#include "core/platform/application_id.h"

#include <cstdint>
#include <cstdio>

#include "core/platform/app_info.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {

std::string applicationId(const TestHooks& hooks) {
  std::string id(AppInfo::appId);
  if (!hooks.dataRoot()) return id;
  // FNV-1a: stable across builds and runs, which std::hash is not promised to be.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char ch : hooks.dataRoot()->string()) {
    const auto c = static_cast<unsigned char>(ch);
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".t%016llx", static_cast<unsigned long long>(hash));
  return id + suffix;
}

}  // namespace qm::desktop
