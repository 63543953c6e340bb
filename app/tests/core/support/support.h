#pragma once
// Fixtures of the app's tests: a home folder with XDG folders in a temporary
// folder, environment tables, a recorder for the system log, and the
// descriptors and processes a test must find unchanged afterwards.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/platform/environment.h"
#include "core/platform/system_log.h"
#include "support/temp_dir.h"

namespace qm::desktop::testing {

using Vars = std::map<std::string, std::string>;

// A temporary home with its own XDG folders (absent until something makes them).
struct HomeFixture {
  qm::testing::TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path data = dir / "xdg-data";
  std::filesystem::path cache = dir / "xdg-cache";
  std::filesystem::path state = dir / "xdg-state";
  std::filesystem::path config = dir / "xdg-config";

  HomeFixture();
  // HOME and the four XDG variables, plus `extra`.
  EnvironmentSnapshot env(const Vars& extra = {}) const;
  Vars vars() const;
};

EnvironmentSnapshot snapshot(const Vars& vars);

// Records every line written to the system log while it is installed.
class LogRecorder : public SystemLog {
 public:
  static std::shared_ptr<LogRecorder> install();
  ~LogRecorder() override = default;
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  bool contains(std::string_view part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The descriptors this process has open now.
std::set<int> openDescriptors();
// The process ids whose process group is `pgid`.
std::vector<pid_t> groupMembers(pid_t pgid);
// Writes an executable script.
void writeScript(const std::filesystem::path& path, const std::string& text);
unsigned fileMode(const std::filesystem::path& path);
ino_t inodeOf(const std::filesystem::path& path);
std::vector<std::string> listNames(const std::filesystem::path& dir);

}  // namespace qm::desktop::testing
